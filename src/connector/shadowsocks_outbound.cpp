// Shadowsocks nodes: the encrypted stream on TCP to the node, and one UDP
// datagram each way.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "connector/detail/outbounds.h"
#include "connector/detail/prepared_outbound.h"
#include "connector/proxy_connector.h"
#include "net/target_address.h"
#include "protocol/shadowsocks/obfs_http.h"
#include "protocol/shadowsocks/stream.h"
#include "protocol/shadowsocks/tcp.h"

namespace quorb::connector::detail {

namespace asio = boost::asio;
namespace ss = protocol::shadowsocks;

namespace {

// The state stays out of the coroutine frame: g++ 12 misreports the frame's
// delete when it lives there.
struct PreparedShadowsocks {
  std::unique_ptr<ss::ShadowsocksTcpState> state;
  Bytes wire;
};

// A fresh client state (random salt) from the node's keys and its request
// for target:port.
ConnectorResult<PreparedShadowsocks> prepare_shadowsocks(const std::string& name, const ss::ShadowsocksSettings& settings,
                                                         const ConnectorResult<ss::ShadowsocksKeys>& keys,
                                                         const net::TargetAddress& target, std::uint16_t port,
                                                         ByteView payload) {
  // Key derivation ran once in prepare. Its failure is stored and returned here on every dial.
  if (!keys) return std::unexpected(keys.error());
  // Each call starts a new client state, so every connection gets its own salt. The state is kept
  // so that the stream can encrypt the rest of that connection with it.
  auto state = ss::ShadowsocksTcpState::new_client({name, settings, std::nullopt}, *keys);
  if (!state) return std::unexpected(ConnectorError::handshake(state.error().to_string()));
  auto request = state->build_request(target, port, payload);
  if (!request) return std::unexpected(ConnectorError::handshake(request.error().to_string()));
  // The wrap is given no obfs config, so the node's obfs_http value is not read here.
  Bytes wire = ss::obfs_http_wrap_request(std::nullopt, *request);
  return PreparedShadowsocks{std::make_unique<ss::ShadowsocksTcpState>(std::move(*state)), std::move(wire)};
}

// The stream takes the state by value, so the pointer must be non-null, as prepare_shadowsocks
// makes it.
net::ProxyStreamPtr wrap_shadowsocks(net::ProxyStreamPtr tcp, std::unique_ptr<ss::ShadowsocksTcpState> state) {
  return std::make_unique<ss::ShadowsocksStream>(std::move(tcp), std::move(*state));
}

class ShadowsocksOutbound final : public Outbound {
 public:
  explicit ShadowsocksOutbound(ShadowsocksKind kind) : kind_(std::move(kind)) {}

  std::string_view name() const override { return "shadowsocks"; }

  // Runs once when the connector is made. A derivation failure is kept as a Handshake error, so
  // every later dial reports it and construction itself still succeeds.
  void prepare(const std::string&, PreparedOutbound& out) const override {
    auto keys = ss::ShadowsocksKeys::derive(kind_.settings);
    out.shadowsocks_keys = keys ? ConnectorResult<ss::ShadowsocksKeys>(std::move(*keys))
                                : std::unexpected(ConnectorError::handshake(keys.error().to_string()));
  }

  ConnectorResult<Bytes> build_handshake(const ProxyConnector& c, const net::TargetAddress& target, std::uint16_t port,
                                         ByteView payload) const override {
    // The bytes built here belong to a state that is dropped on return. shadowsocks_stream builds
    // through prepare_shadowsocks instead, which keeps the state for the stream.
    const auto& keys = *c.prepared().shadowsocks_keys;
    if (!keys) return std::unexpected(keys.error());
    auto state = ss::ShadowsocksTcpState::new_client({c.name(), kind_.settings, std::nullopt}, *keys);
    if (!state) return std::unexpected(ConnectorError::handshake(state.error().to_string()));
    auto r = state->build_request(target, port, payload);
    if (!r) return std::unexpected(ConnectorError::handshake(r.error().to_string()));
    return std::move(*r);
  }

  // The bare TCP connection would carry later writes unencrypted.
  std::optional<ConnectorError> plain_connect_refusal() const override {
    return ConnectorError::config("Shadowsocks needs its encrypted stream; call connect_stream() instead");
  }

  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(const ProxyConnector& c, net::TargetAddress target,
                                                                       std::uint16_t port) const override {
    // An empty initial payload, so the request carries only the target.
    auto r = co_await shadowsocks_stream(c, kind_.settings, std::move(target), {}, port);
    co_return r;
  }

  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_with_payload(const ProxyConnector& c,
                                                                             net::TargetAddress target,
                                                                             std::uint16_t port,
                                                                             Bytes payload) const override {
    auto r = co_await shadowsocks_stream(c, kind_.settings, std::move(target), std::move(payload), port);
    co_return r;
  }

  // UDP goes through relay_shadowsocks, which gets the whole kind together with the caller's
  // options.
  asio::awaitable<ConnectorResult<Bytes>> relay_udp(const ProxyConnector& c, std::string host, std::uint16_t port,
                                                    Bytes payload, UdpRelayOptions options) const override {
    auto r = co_await relay_shadowsocks(c, kind_, std::move(host), port, std::move(payload), std::move(options));
    co_return r;
  }

 private:
  ShadowsocksKind kind_;
};

}  // namespace

// The order is: protected TCP to the node, then keys and request, then one write of the request,
// then the encrypting wrapper. A key or request failure after the dial returns the error and drops
// that connection.
asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> shadowsocks_stream(const ProxyConnector& c,
                                                                         const ss::ShadowsocksSettings& settings,
                                                                         net::TargetAddress target, Bytes payload,
                                                                         std::uint16_t port) {
  const auto node = c.node_address();
  proxy_stream_logger()->info("proxy connector '{}' starting shadowsocks stream connect: local target {}:{} via {}", c.name(), target,
             port, node);
  auto tcp = co_await c.dial_node(node, target, port);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));

  auto prepared = prepare_shadowsocks(c.name(), settings, *c.prepared().shadowsocks_keys, target, port, payload);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const Bytes& wire = prepared->wire;

  // The request goes out on the bare socket. Only after it is sent is the socket wrapped, so all
  // later traffic passes through the same state that built the request.
  auto sent = co_await net::write_all(**tcp, wire);
  if (!sent) {
    proxy_stream_logger()->error("proxy connector '{}' failed to send shadowsocks handshake to {} for {}:{}: {}", c.name(), node,
                target, port, sent.error().to_string());
    co_return std::unexpected(ConnectorError::handshake(fmt::format("failed to send handshake: {}", sent.error().to_string())));
  }
  proxy_stream_logger()->info("proxy connector '{}' sent shadowsocks handshake to {} for {}:{}", c.name(), node, target, port);
  co_return wrap_shadowsocks(std::move(*tcp), std::move(prepared->state));
}

// The kind is copied into the Outbound, settings and obfs value together.
std::shared_ptr<const Outbound> outbound_for(const ShadowsocksKind& kind) {
  return std::make_shared<ShadowsocksOutbound>(kind);
}

}  // namespace quorb::connector::detail
