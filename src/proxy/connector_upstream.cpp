#include "proxy/connector_upstream.h"

namespace quorb::proxy {

boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> ConnectorUpstream::connect_stream(
    std::string host, std::uint16_t port) {
  co_return co_await connector_.connect_stream(std::move(host), port);
}

boost::asio::awaitable<net::ConnectorResult<Bytes>> ConnectorUpstream::relay_udp(std::string, std::uint16_t, Bytes) {
  co_return std::unexpected(net::ConnectorError::config("UDP relay through this node is not available yet"));
}

}  // namespace quorb::proxy
