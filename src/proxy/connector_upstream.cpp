/*
 * Implements the upstream's three dial operations by forwarding each to the owned ProxyConnector,
 * moving host and payload into the call and returning its result unchanged. The initial-payload
 * dial goes through the free function connector::connect_with_initial_payload, which receives the
 * connector as an argument rather than being a member call.
 */
#include "proxy/connector_upstream.h"

#include "connector/initial_payload.h"

namespace quorb::proxy {
namespace asio = boost::asio;
using net::ConnectorResult;

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ConnectorUpstream::connect_stream(std::string host,
                                                                                        std::uint16_t port) {
  co_return co_await connector_.connect_stream(std::move(host), port);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ConnectorUpstream::connect_with_initial_payload(
    std::string host, std::uint16_t port, Bytes payload) {
  co_return co_await connector::connect_with_initial_payload(connector_, std::move(host), port, std::move(payload));
}

asio::awaitable<ConnectorResult<Bytes>> ConnectorUpstream::relay_udp(std::string host, std::uint16_t port,
                                                                      Bytes payload) {
  co_return co_await connector_.relay_udp(std::move(host), port, std::move(payload));
}

}  // namespace quorb::proxy
