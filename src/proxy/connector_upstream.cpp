#include "proxy/connector_upstream.h"

#include <fmt/format.h>

#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "protocol/trojan/transport.h"
#include "proxy/log.h"

namespace quorb::proxy {
namespace asio = boost::asio;
using net::ConnectorError;
using net::ConnectorResult;

namespace {

bool is_vision_flow(const std::optional<std::string>& flow) {
  return flow && protocol::trojan::normalize_name(*flow) == "xtls-rprx-vision";
}

// Raw kinds: the node gets the kind's header and the payload in one write.
asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_raw_with_payload(const connector::ProxyConnector& c,
                                                                               std::string host, std::uint16_t port,
                                                                               Bytes payload) {
  const std::string node = c.node_address();
  proxy_stream_log().info("proxy connector '{}' starting {} tcp connect with initial payload: local target {}:{} via {}",
                          c.name(), connector::protocol_name(c.kind()), host, port, node);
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

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ConnectorUpstream::connect_stream(std::string host,
                                                                                        std::uint16_t port) {
  co_return co_await connector_.connect_stream(std::move(host), port);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ConnectorUpstream::connect_with_initial_payload(
    std::string host, std::uint16_t port, Bytes payload) {
  const auto& kind = connector_.kind();
  if (payload.empty()) co_return co_await connector_.connect_stream(std::move(host), port);
  if (std::holds_alternative<connector::RawTcp>(kind) || std::holds_alternative<connector::RawTcpTarget>(kind))
    co_return co_await connect_raw_with_payload(connector_, std::move(host), port, std::move(payload));
  if (const auto* k = std::get_if<connector::ShadowsocksKind>(&kind))
    co_return co_await connector_.connect_shadowsocks_stream(k->settings, std::move(host), std::move(payload), port);
  if (const auto* k = std::get_if<connector::TrojanKind>(&kind))
    co_return co_await connector_.send_handshake_over_transport(k->transport, std::move(host), std::move(payload),
                                                                port);
  // VMess seals its first chunk in the stream made after the header, so
  // the payload follows at once as that chunk.
  if (const auto* k = std::get_if<connector::VlessKind>(&kind); k && !is_vision_flow(k->flow))
    co_return co_await connector_.connect_vless_stream(*k, std::move(host), port, std::move(payload));
  co_return co_await ProxyUpstream::connect_with_initial_payload(std::move(host), port, std::move(payload));
}

asio::awaitable<ConnectorResult<Bytes>> ConnectorUpstream::relay_udp(std::string host, std::uint16_t port,
                                                                      Bytes payload) {
  co_return co_await connector_.relay_udp(std::move(host), port, std::move(payload));
}

}  // namespace quorb::proxy
