#include "connector/initial_payload.h"

#include <fmt/format.h>

#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "protocol/vless/vless_stream.h"
#include "base/log.h"

namespace quorb::connector {
namespace asio = boost::asio;
using net::ConnectorError;
using net::ConnectorResult;

namespace {

// Raw kinds: the node gets the kind's header and the payload in one write.
asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_raw_with_payload(const ProxyConnector& c,
                                                                               std::string host, std::uint16_t port,
                                                                               Bytes payload) {
  const std::string node = c.node_address();
  proxy_stream_logger()->info(
      "proxy connector '{}' starting {} tcp connect with initial payload: local target {}:{} via {}", c.name(),
      protocol_name(c.kind()), host, port, node);
  auto first = c.build_handshake(host, port, payload);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto socket = co_await net::connect_protected_tcp(node);
  if (!socket) co_return std::unexpected(ConnectorError::connect(std::move(socket.error())));
  auto stream = std::make_unique<net::TcpStream>(std::move(*socket));
  if (auto w = co_await net::write_all(*stream, *first); !w)
    co_return std::unexpected(ConnectorError::handshake(
        fmt::format("failed to send handshake and initial payload: {}", w.error().to_string())));
  co_return net::ProxyStreamPtr(std::move(stream));
}

}  // namespace

asio::awaitable<ConnectorResult<void>> write_initial_payload(net::ProxyStream& stream, ByteView payload) {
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
  const auto& kind = connector.kind();
  if (payload.empty()) co_return co_await connector.connect_stream(std::move(host), port);
  if (std::holds_alternative<RawTcp>(kind) || std::holds_alternative<RawTcpTarget>(kind))
    co_return co_await connect_raw_with_payload(connector, std::move(host), port, std::move(payload));
  if (const auto* k = std::get_if<ShadowsocksKind>(&kind))
    co_return co_await connector.connect_shadowsocks_stream(k->settings, std::move(host), std::move(payload), port);
  if (std::holds_alternative<TrojanKind>(kind))
    co_return co_await connector.send_handshake_over_transport(std::move(host), std::move(payload), port);
  // VMess seals its first chunk in the stream made after the header, so
  // the payload follows at once as that chunk.
  if (const auto* k = std::get_if<VlessKind>(&kind); k && !is_vision_flow(k->flow))
    co_return co_await connector.connect_vless_stream(*k, std::move(host), port, std::move(payload));
  auto stream = co_await connector.connect_stream(std::move(host), port);
  if (!stream) co_return stream;
  if (auto w = co_await write_initial_payload(**stream, payload); !w) co_return std::unexpected(std::move(w.error()));
  co_return stream;
}

}  // namespace quorb::connector
