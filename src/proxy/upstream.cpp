#include "proxy/upstream.h"

#include <fmt/format.h>

namespace quorb::proxy {

boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> ProxyUpstream::connect_with_initial_payload(
    std::string host, std::uint16_t port, Bytes payload) {
  auto stream = co_await connect_stream(std::move(host), port);
  if (!stream || payload.empty()) co_return stream;
  if (auto w = co_await net::write_all(**stream, payload); !w)
    co_return std::unexpected(net::ConnectorError::relay(
        IoError(w.error().kind(), fmt::format("failed to write initial payload to proxy stream: {}", w.error().to_string()))));
  if (auto f = co_await (*stream)->flush(); !f)
    co_return std::unexpected(net::ConnectorError::relay(
        IoError(f.error().kind(), fmt::format("failed to flush initial payload to proxy stream: {}", f.error().to_string()))));
  co_return stream;
}

}  // namespace quorb::proxy
