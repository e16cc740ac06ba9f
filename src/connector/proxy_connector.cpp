#include "connector/proxy_connector.h"

#include <array>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "connector/anytls_connect.h"
#include "connector/anytls_pool.h"
#include "connector/detail/handshake_write.h"
#include "connector/detail/prepared_outbound.h"
#include "connector/vision_stream.h"
#include "connector/vless_encryption.h"
#include "connector/vless_stream.h"
#include "connector/zephel_connect.h"
#include "net/protected_dial.h"
#include "net/target_address.h"
#include "protocol/shadowsocks/obfs_http.h"
#include "protocol/shadowsocks/stream.h"
#include "protocol/shadowsocks/tcp.h"
#include "protocol/trojan/request.h"
#include "protocol/vless/request.h"
#include "protocol/vmess/auth_stream.h"
#include "protocol/vmess/request.h"
#include "base/log.h"
#include "transport/transport_stack.h"

namespace quorb::connector {

namespace asio = boost::asio;
namespace ss = protocol::shadowsocks;
namespace vmess = protocol::vmess;
namespace vless = protocol::vless;
namespace trojan = protocol::trojan;
using transport::TransportKind;

namespace {

constexpr std::string_view kRawTargetMagic = "VAROZUDA1";
constexpr std::array<std::string_view, 8> kProtocolNames = {
    "rawtcp", "rawtcp-target", "shadowsocks", "trojan", "vless", "vmess", "anytls", "zephel"};

std::shared_ptr<spdlog::logger> log() { return proxy_stream_logger(); }

// The state stays out of the coroutine frame: g++ 12 misreports the frame's
// delete when it lives there.
struct PreparedShadowsocks {
  std::unique_ptr<ss::ShadowsocksTcpState> state;
  Bytes wire;
};

// A fresh client state (random salt) from the node's keys and its request
// for host:port.
ConnectorResult<PreparedShadowsocks> prepare_shadowsocks(const std::string& name, const ss::ShadowsocksSettings& settings,
                                                         const ConnectorResult<ss::ShadowsocksKeys>& keys,
                                                         std::string_view host, std::uint16_t port, ByteView payload) {
  if (!keys) return std::unexpected(keys.error());
  auto state = ss::ShadowsocksTcpState::new_client({name, settings, std::nullopt}, *keys);
  if (!state) return std::unexpected(ConnectorError::handshake(state.error().to_string()));
  auto request = state->build_request(net::TargetAddress::from_host(host), port, payload);
  if (!request) return std::unexpected(ConnectorError::handshake(request.error().to_string()));
  Bytes wire = ss::obfs_http_wrap_request(std::nullopt, *request);
  return PreparedShadowsocks{std::make_unique<ss::ShadowsocksTcpState>(std::move(*state)), std::move(wire)};
}

net::ProxyStreamPtr wrap_shadowsocks(net::ProxyStreamPtr tcp, std::unique_ptr<ss::ShadowsocksTcpState> state) {
  return std::make_unique<ss::ShadowsocksStream>(std::move(tcp), std::move(*state));
}

ConnectorError handshake_error(std::string text) { return ConnectorError::handshake(std::move(text)); }

}  // namespace

std::string_view protocol_name(const OutboundKind& kind) { return kProtocolNames[kind.index()]; }

ConnectorResult<Bytes> build_raw_target_header(ByteView target_prefix, std::string_view host, std::uint16_t port,
                                               ByteView payload) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (host.size() > kMax) return std::unexpected(ConnectorError::config("raw TCP target host is too long"));
  if (target_prefix.size() > kMax) {
    return std::unexpected(ConnectorError::config("raw TCP target metadata prefix is too long"));
  }
  Bytes out;
  out.reserve(kRawTargetMagic.size() + 6 + target_prefix.size() + host.size() + payload.size());
  put_bytes(out, kRawTargetMagic);
  put_be16(out, static_cast<std::uint16_t>(target_prefix.size()));
  put_bytes(out, target_prefix);
  put_be16(out, static_cast<std::uint16_t>(host.size()));
  put_bytes(out, host);
  put_be16(out, port);
  put_bytes(out, payload);
  return out;
}

ProxyConnector::ProxyConnector(std::string name, ProxyConnectorConfig config)
    : name_(std::move(name)),
      server_(std::move(config.server)),
      kind_(std::move(config.kind)),
      server_port_(config.server_port),
      anytls_pool_(std::make_shared<AnyTlsPoolCell>()),
      zephel_pool_(std::make_shared<ZephelSessionPool>()),
      zephel_udp_sessions_(std::make_shared<ZephelUdpSessionCache>()),
      prepared_(std::make_shared<const detail::PreparedOutbound>(detail::PreparedOutbound::make(name_, kind_))) {}

std::shared_ptr<AnyTlsSessionPool> ProxyConnector::anytls_pool() const { return anytls_pool_->get(); }

bool ProxyConnector::anytls_pool_made() const { return anytls_pool_->made(); }

std::string ProxyConnector::node_address() const { return fmt::format("{}:{}", server_, server_port_); }

ConnectorResult<Bytes> ProxyConnector::build_handshake(std::string_view host, std::uint16_t port,
                                                       ByteView payload) const {
  return std::visit(
      [&](const auto& k) -> ConnectorResult<Bytes> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, RawTcp>) {
          return Bytes(payload.begin(), payload.end());
        } else if constexpr (std::is_same_v<K, RawTcpTarget>) {
          return build_raw_target_header(k.target_prefix, host, port, payload);
        } else if constexpr (std::is_same_v<K, ShadowsocksKind>) {
          const auto& keys = *prepared_->shadowsocks_keys;
          if (!keys) return std::unexpected(keys.error());
          auto state = ss::ShadowsocksTcpState::new_client({name_, k.settings, std::nullopt}, *keys);
          if (!state) return std::unexpected(handshake_error(state.error().to_string()));
          auto r = state->build_request(net::TargetAddress::from_host(host), port, payload);
          if (!r) return std::unexpected(handshake_error(r.error().to_string()));
          return std::move(*r);
        } else if constexpr (std::is_same_v<K, TrojanKind>) {
          trojan::TrojanSettings settings{prepared_->trojan_key, std::nullopt};
          auto r = trojan::trojan_build_tcp_request(settings, net::TargetAddress::from_host(host), port, payload);
          if (!r) return std::unexpected(handshake_error(r.error()));
          return std::move(r->wire);
        } else if constexpr (std::is_same_v<K, VlessKind>) {
          const auto& id = *prepared_->vless_uuid;
          if (!id) return std::unexpected(id.error());
          vless::VlessRequest request{Bytes(payload.begin(), payload.end()), k.flow,
                                      net::TargetAddress::from_host(host), port};
          auto r = vless::vless_build_tcp_request(*id, request);
          if (!r) return std::unexpected(handshake_error(r.error().to_string()));
          return std::move(*r);
        } else if constexpr (std::is_same_v<K, VmessKind>) {
          const auto& settings = *prepared_->vmess;
          if (!settings) return std::unexpected(settings.error());
          auto r = vmess::vmess_build_tcp_request(
              *settings, {Bytes(payload.begin(), payload.end()), net::TargetAddress::from_host(host), port});
          if (!r) return std::unexpected(handshake_error(r.error().to_string()));
          return std::move(r->bytes);
        } else if constexpr (std::is_same_v<K, AnyTlsKind>) {
          return std::unexpected(ConnectorError::config("AnyTLS uses multiplexed streams; call connect_stream() instead"));
        } else {
          return std::unexpected(
              ConnectorError::config("Zephel does not use build_handshake(); call connect_stream() instead"));
        }
      },
      kind_);
}

ConnectorResult<Bytes> ProxyConnector::build_handshake_only(std::string_view host, std::uint16_t port) const {
  return build_handshake(host, port, {});
}


asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> ProxyConnector::dial_node(
    const std::string& node, std::string_view host, std::uint16_t port) const {
  auto sock = co_await net::connect_protected_tcp(node);
  if (!sock) {
    log()->error("proxy connector '{}' failed to connect to {} for {}:{}: {}", name_, node, host, port,
                sock.error().to_string());
    co_return std::unexpected(ConnectorError::connect(sock.error()));
  }
  co_return std::make_unique<net::TcpStream>(std::move(*sock));
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_stream(std::string host,
                                                                                     std::uint16_t port) const {
  if (std::holds_alternative<RawTcp>(kind_) || std::holds_alternative<RawTcpTarget>(kind_)) {
    auto tcp = co_await connect(std::move(host), port);
    if (!tcp) co_return std::unexpected(std::move(tcp.error()));
    co_return net::ProxyStreamPtr(std::move(*tcp));
  }
  if (const auto* k = std::get_if<ShadowsocksKind>(&kind_)) {
    co_return co_await connect_shadowsocks_stream(k->settings, std::move(host), {}, port);
  }
  if (std::holds_alternative<TrojanKind>(kind_)) {
    co_return co_await send_handshake_over_transport(std::move(host), {}, port);
  }
  if (const auto* k = std::get_if<VlessKind>(&kind_)) {
    co_return co_await connect_reality_vision_stream(*k, std::move(host), port);
  }
  if (std::holds_alternative<VmessKind>(kind_)) {
    co_return co_await connect_vmess_stream(std::move(host), port, {});
  }
  if (std::holds_alternative<AnyTlsKind>(kind_)) {
    auto r = co_await connect_anytls_stream(*this, std::move(host), port);
    co_return r;
  }
  auto r = co_await connect_zephel_stream(*this, std::move(host), port);
  co_return r;
}

asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> ProxyConnector::connect(std::string host,
                                                                                          std::uint16_t port) const {
  if (const auto* k = std::get_if<TrojanKind>(&kind_)) {
    const auto& t = k->transport;
    if (t && (t->tls_enabled || t->transport != TransportKind::Tcp || t->reality || t->allow_insecure ||
              t->ca_cert_path || t->tls_sni || t->tls_alpn || t->tls_fingerprint)) {
      co_return std::unexpected(ConnectorError::config("configured transport requires connect_stream() live dialing"));
    }
  } else if (std::holds_alternative<ShadowsocksKind>(kind_)) {
    // The bare TCP connection would carry later writes unencrypted.
    co_return std::unexpected(
        ConnectorError::config("Shadowsocks needs its encrypted stream; call connect_stream() instead"));
  } else if (std::holds_alternative<VlessKind>(kind_)) {
    co_return std::unexpected(ConnectorError::config("VLESS response headers require connect_stream() instead"));
  } else if (std::holds_alternative<VmessKind>(kind_)) {
    co_return std::unexpected(ConnectorError::config("VMess uses encrypted streams; call connect_stream() instead"));
  } else if (std::holds_alternative<AnyTlsKind>(kind_)) {
    co_return std::unexpected(ConnectorError::config("AnyTLS uses multiplexed streams; call connect_stream() instead"));
  } else if (std::holds_alternative<ZephelKind>(kind_)) {
    co_return std::unexpected(ConnectorError::config("Zephel uses multiplexed streams; call connect_stream() instead"));
  }

  const auto proto = protocol_name(kind_);
  const auto node = node_address();
  log()->info("proxy connector '{}' starting {} tcp connect: local target {}:{} via {}", name_, proto, host, port,
             node);
  auto tcp = co_await dial_node(node, host, port);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  log()->info("proxy connector '{}' connected to remote {} for {}:{}", name_, node, host, port);

  auto hs = build_handshake_only(host, port);
  if (!hs) {
    log()->error("proxy connector '{}' failed to build {} handshake for {}:{}: {}", name_, proto, host, port,
                hs.error().to_string());
    co_return std::unexpected(std::move(hs.error()));
  }
  log()->debug("proxy connector '{}' built {} handshake ({} bytes) for {}:{}", name_, proto, hs->size(), host, port);
  auto sent = co_await net::write_all(**tcp, *hs);
  if (!sent) {
    log()->error("proxy connector '{}' failed to send {} handshake to {} for {}:{}: {}", name_, proto, node, host,
                port, sent.error().to_string());
    co_return std::unexpected(handshake_error(fmt::format("failed to send handshake: {}", sent.error().to_string())));
  }
  log()->info("proxy connector '{}' sent {} handshake to {} for {}:{}", name_, proto, node, host, port);
  co_return std::move(*tcp);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_shadowsocks_stream(
    const ss::ShadowsocksSettings& settings, std::string host, Bytes payload, std::uint16_t port) const {
  const auto node = node_address();
  log()->info("proxy connector '{}' starting shadowsocks stream connect: local target {}:{} via {}", name_, host, port,
             node);
  auto tcp = co_await dial_node(node, host, port);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));

  auto prepared = prepare_shadowsocks(name_, settings, *prepared_->shadowsocks_keys, host, port, payload);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const Bytes& wire = prepared->wire;

  auto sent = co_await net::write_all(**tcp, wire);
  if (!sent) {
    log()->error("proxy connector '{}' failed to send shadowsocks handshake to {} for {}:{}: {}", name_, node, host,
                port, sent.error().to_string());
    co_return std::unexpected(handshake_error(fmt::format("failed to send handshake: {}", sent.error().to_string())));
  }
  log()->info("proxy connector '{}' sent shadowsocks handshake to {} for {}:{}", name_, node, host, port);
  co_return wrap_shadowsocks(std::move(*tcp), std::move(prepared->state));
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::dial_transport(std::string_view host,
                                                                                     std::uint16_t port) const {
  const transport::TransportNode node{name_, server_, server_port_, std::string(protocol_name(kind_))};
  const TrojanTransportConfig* settings = std::visit(
      [](const auto& k) -> const TrojanTransportConfig* {
        if constexpr (requires { k.transport; })
          return k.transport ? &*k.transport : nullptr;
        else
          return nullptr;
      },
      kind_);
  const transport::PreparedReality* reality = prepared_->reality ? &*prepared_->reality : nullptr;
  co_return co_await transport::dial_transport(node, host, port, settings, reality);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::send_handshake_over_transport(
    std::string host, Bytes payload, std::uint16_t port) const {
  auto stream = co_await dial_transport(host, port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto hs = build_handshake(host, port, payload);
  if (!hs) co_return std::unexpected(std::move(hs.error()));
  auto sent = co_await detail::send_and_flush(**stream, *hs, "protocol");
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(*stream);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_vless_stream(
    const VlessKind& vless, std::string host, std::uint16_t port, Bytes payload) const {
  auto stream = co_await dial_transport(host, port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto secured = co_await vless_encrypt_stream(std::move(*stream), *prepared_->vless_encryption);
  if (!secured) co_return std::unexpected(std::move(secured.error()));
  *stream = std::move(*secured);
  auto hs = build_handshake(host, port, payload);
  if (!hs) co_return std::unexpected(std::move(hs.error()));
  auto sent = co_await detail::send_and_flush(**stream, *hs, "VLESS");
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto response = std::make_unique<VlessResponseStream>(std::move(*stream));
  if (!is_vision_flow(vless.flow)) co_return net::ProxyStreamPtr(std::move(response));
  const auto& id = *prepared_->vision_id;
  if (!id) co_return std::unexpected(id.error());
  co_return net::ProxyStreamPtr(std::make_unique<VlessVisionStream>(std::move(response), nullptr, *id));
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_vmess_stream(std::string host,
                                                                                           std::uint16_t port,
                                                                                           Bytes payload) const {
  const auto node = node_address();
  auto stream = co_await dial_transport(host, port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const auto& settings = *prepared_->vmess;
  if (!settings) co_return std::unexpected(settings.error());
  const vmess::VmessSecurity security = settings->security;
  auto hs = vmess::vmess_build_tcp_request(*settings, {std::move(payload), net::TargetAddress::from_host(host), port});
  if (!hs) co_return std::unexpected(handshake_error(hs.error().to_string()));
  log()->debug("proxy connector '{}' built vmess handshake ({} bytes) for {}:{}", name_, hs->bytes.size(), host, port);
  if (auto sent = co_await net::write_all(**stream, hs->bytes); !sent) {
    log()->error("proxy connector '{}' failed to send vmess handshake to {} for {}:{}: {}", name_, node, host, port,
                sent.error().to_string());
    co_return std::unexpected(handshake_error(fmt::format("failed to send handshake: {}", sent.error().to_string())));
  }
  log()->info("proxy connector '{}' sent vmess handshake to {} for {}:{}, wrapping with VmessAuthStream", name_, node,
             host, port);
  auto wrapped = vmess::VmessAuthStream::create(std::move(*stream), *hs, security);
  if (!wrapped) co_return std::unexpected(handshake_error(wrapped.error().to_string()));
  co_return net::ProxyStreamPtr(std::move(*wrapped));
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_stream(net::TargetAddress target,
                                                                                     std::uint16_t port) const {
  return connect_stream(target.host_text(), port);
}

}  // namespace quorb::connector
