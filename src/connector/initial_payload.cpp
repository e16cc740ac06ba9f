/*
 * Sends known first bytes through a node: connect_with_initial_payload hands an empty payload to
 * the plain stream dial and any other payload to the outbound's connect_with_payload, whose
 * default falls back on write_initial_payload.
 */
#include "connector/initial_payload.h"

#include <fmt/format.h>

#include "connector/outbound.h"

namespace quorb::connector {
namespace asio = boost::asio;
using net::ConnectorError;
using net::ConnectorResult;

asio::awaitable<ConnectorResult<void>> write_initial_payload(net::ProxyStream& stream, ByteView payload) {
  // Write and flush failures become relay errors that keep the IoError's kind and name the failing
  // step.
  if (auto w = co_await net::write_all(stream, payload); !w)
    co_return std::unexpected(ConnectorError::relay(IoError(
        w.error().kind(), fmt::format("failed to write initial payload to proxy stream: {}", w.error().to_string()))));
  if (auto f = co_await stream.flush(); !f)
    co_return std::unexpected(ConnectorError::relay(IoError(
        f.error().kind(), fmt::format("failed to flush initial payload to proxy stream: {}", f.error().to_string()))));
  co_return ConnectorResult<void>{};
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_with_initial_payload(const ProxyConnector& connector,
                                                                                   std::string host,
                                                                                   std::uint16_t port, Bytes payload) {
  net::TargetAddress target = net::TargetAddress::from_host(host);
  // An empty payload never reaches connect_with_payload, so outbounds need not handle zero bytes
  // there.
  if (payload.empty()) co_return co_await connector.connect_stream(std::move(target), port);
  co_return co_await connector.outbound().connect_with_payload(connector, std::move(target), port, std::move(payload));
}

}  // namespace quorb::connector
