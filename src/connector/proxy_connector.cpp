/*
 * ProxyConnector's shared side. The constructor turns the configured kind into an Outbound and its
 * prepared state once, and most calls then delegate to that Outbound. The plain connect path runs
 * here in a fixed order: the refusal check, a protected TCP dial to the node, the handshake build,
 * then one write. Copies share the AnyTLS, Zephel and prepared state through shared pointers, so
 * each dial only reads them. The text-host overloads convert with TargetAddress::from_host and
 * forward to the binary forms.
 */
#include "connector/proxy_connector.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "connector/anytls_pool.h"
#include "connector/detail/handshake_write.h"
#include "connector/detail/outbounds.h"
#include "connector/detail/prepared_outbound.h"
#include "connector/outbound.h"
#include "connector/zephel_connect.h"
#include "net/protected_dial.h"
#include "transport/transport_stack.h"

namespace quorb::connector {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRawTargetMagic = "VAROZUDA1";
// Ordered as OutboundKind's alternatives. protocol_name indexes this table by the variant's index,
// so VmessKind, at index 5, maps to "vmess". A new alternative needs its name at the same place
// here.
constexpr std::array<std::string_view, 8> kProtocolNames = {
    "rawtcp", "rawtcp-target", "shadowsocks", "trojan", "vless", "vmess", "anytls", "zephel"};

std::shared_ptr<spdlog::logger> log() { return proxy_stream_logger(); }

ConnectorError handshake_error(std::string text) { return ConnectorError::handshake(std::move(text)); }

}  // namespace

std::string_view protocol_name(const OutboundKind& kind) { return kProtocolNames[kind.index()]; }

// Worked size: a 3-byte prefix, host "a.b" and port 443 give 9 + 2 + 3 + 2 + 3 + 2 = 21 header
// bytes before the payload. Each length and the port are written big-endian, so 443 goes out as
// 0x01 0xBB.
ConnectorResult<Bytes> build_raw_target_header(ByteView target_prefix, std::string_view host, std::uint16_t port,
                                               ByteView payload) {
  // Both lengths go into 16-bit fields, so anything over 65535 is refused as a config error before
  // the casts below could cut it short.
  constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (host.size() > kMax) return std::unexpected(ConnectorError::config("raw TCP target host is too long"));
  if (target_prefix.size() > kMax) {
    return std::unexpected(ConnectorError::config("raw TCP target metadata prefix is too long"));
  }
  Bytes out;
  // The 6 counts the three 16-bit fields: prefix length, host length and port.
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

// Members initialize in declaration order, not in this list's order. outbound_ is built from
// kind_, which is declared before it. prepared_ comes last because PreparedOutbound::make reads
// name_ and *outbound_. Declaring prepared_ above outbound_ would hand make an empty pointer.
ProxyConnector::ProxyConnector(std::string name, ProxyConnectorConfig config)
    : name_(std::move(name)),
      server_(std::move(config.server)),
      kind_(std::move(config.kind)),
      server_port_(config.server_port),
      outbound_(make_outbound(kind_)),
      anytls_pool_(std::make_shared<AnyTlsPoolCell>()),
      zephel_pool_(std::make_shared<zephel::ZephelSessionPool>()),
      zephel_udp_sessions_(std::make_shared<ZephelUdpSessionCache>()),
      prepared_(std::make_shared<const detail::PreparedOutbound>(detail::PreparedOutbound::make(name_, *outbound_))) {}

net::ConnectorResult<std::shared_ptr<AnyTlsSessionPool>> ProxyConnector::anytls_pool() const { return anytls_pool_->get(); }

bool ProxyConnector::anytls_pool_made() const { return anytls_pool_->made(); }

std::string ProxyConnector::node_address() const { return fmt::format("{}:{}", server_, server_port_); }

ConnectorResult<Bytes> ProxyConnector::build_handshake(const net::TargetAddress& target, std::uint16_t port,
                                                       ByteView payload) const {
  return outbound_->build_handshake(*this, target, port, payload);
}

ConnectorResult<Bytes> ProxyConnector::build_handshake(std::string_view host, std::uint16_t port,
                                                       ByteView payload) const {
  return build_handshake(net::TargetAddress::from_host(host), port, payload);
}

// handshake_only is build_handshake with an empty payload; connect uses it to send the kind's
// first bytes alone.
ConnectorResult<Bytes> ProxyConnector::build_handshake_only(const net::TargetAddress& target,
                                                            std::uint16_t port) const {
  return build_handshake(target, port, {});
}

ConnectorResult<Bytes> ProxyConnector::build_handshake_only(std::string_view host, std::uint16_t port) const {
  return build_handshake(host, port, {});
}

namespace {

// host: the target text or a TargetAddress, for the failure's log line.
template <class Host>
asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> dial_node_for(const std::string& name,
                                                                                const std::string& node,
                                                                                const Host& host, std::uint16_t port) {
  // The node is dialed by its "server:port" text. A failure is logged together with the target it
  // was for and becomes a Connect error, which keeps it apart from handshake failures.
  auto sock = co_await net::connect_protected_tcp(node);
  if (!sock) {
    log()->error("proxy connector '{}' failed to connect to {} for {}:{}: {}", name, node, host, port,
                 sock.error().to_string());
    co_return std::unexpected(ConnectorError::connect(sock.error()));
  }
  co_return std::make_unique<net::TcpStream>(std::move(*sock));
}

}  // namespace

asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> ProxyConnector::dial_node(
    const std::string& node, std::string_view host, std::uint16_t port) const {
  // Both overloads share dial_node_for; the host's type only changes how the log line formats the
  // target.
  auto r = co_await dial_node_for(name_, node, host, port);
  co_return r;
}

asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> ProxyConnector::dial_node(
    const std::string& node, const net::TargetAddress& target, std::uint16_t port) const {
  auto r = co_await dial_node_for(name_, node, target, port);
  co_return r;
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_stream(net::TargetAddress target,
                                                                                     std::uint16_t port) const {
  auto r = co_await outbound_->connect_stream(*this, std::move(target), port);
  co_return r;
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_stream(std::string host,
                                                                                     std::uint16_t port) const {
  // Not a coroutine itself: it converts the text and returns the binary overload's awaitable.
  return connect_stream(net::TargetAddress::from_host(host), port);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_probe_stream(std::string host,
                                                                                           std::uint16_t port) const {
  net::TargetAddress target = net::TargetAddress::from_host(host);
  // The kind's Outbound picks the probe path for this target.
  auto r = co_await outbound_->connect_probe_stream(*this, std::move(target), port);
  co_return r;
}

asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> ProxyConnector::connect(net::TargetAddress target,
                                                                                          std::uint16_t port) const {
  // Checked before any dial, so a kind that needs its stream layer, such as Shadowsocks, fails
  // with its config error and no connection is opened.
  if (auto refused = outbound_->plain_connect_refusal()) co_return std::unexpected(std::move(*refused));

  const auto proto = outbound_->name();
  const auto node = node_address();
  log()->info("proxy connector '{}' starting {} tcp connect: local target {}:{} via {}", name_, proto, target, port,
             node);
  auto tcp = co_await dial_node(node, target, port);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  log()->info("proxy connector '{}' connected to remote {} for {}:{}", name_, node, target, port);

  // The handshake is built only after the TCP connect succeeds; a build error returns and drops
  // that connection.
  auto hs = build_handshake_only(target, port);
  if (!hs) {
    log()->error("proxy connector '{}' failed to build {} handshake for {}:{}: {}", name_, proto, target, port,
                hs.error().to_string());
    co_return std::unexpected(std::move(hs.error()));
  }
  log()->debug("proxy connector '{}' built {} handshake ({} bytes) for {}:{}", name_, proto, hs->size(), target, port);
  // A write failure is reported as a Handshake error, while a dial failure stays a Connect error.
  auto sent = co_await net::write_all(**tcp, *hs);
  if (!sent) {
    log()->error("proxy connector '{}' failed to send {} handshake to {} for {}:{}: {}", name_, proto, node, target,
                port, sent.error().to_string());
    co_return std::unexpected(handshake_error(fmt::format("failed to send handshake: {}", sent.error().to_string())));
  }
  log()->info("proxy connector '{}' sent {} handshake to {} for {}:{}", name_, proto, node, target, port);
  // The caller gets the bare TCP stream with the kind's first bytes already sent; anything it
  // writes next goes out unchanged.
  co_return std::move(*tcp);
}

asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> ProxyConnector::connect(std::string host,
                                                                                          std::uint16_t port) const {
  return connect(net::TargetAddress::from_host(host), port);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_shadowsocks_stream(
    const protocol::shadowsocks::ShadowsocksSettings& settings, std::string host, Bytes payload,
    std::uint16_t port) const {
  net::TargetAddress target = net::TargetAddress::from_host(host);
  auto r = co_await detail::shadowsocks_stream(*this, settings, std::move(target), std::move(payload), port);
  co_return r;
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_vless_stream(
    const VlessKind& vless, std::string host, std::uint16_t port, Bytes payload) const {
  net::TargetAddress target = net::TargetAddress::from_host(host);
  auto r = co_await detail::vless_stream(*this, vless, std::move(target), port, std::move(payload));
  co_return r;
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_vmess_stream(std::string host,
                                                                                           std::uint16_t port,
                                                                                           Bytes payload) const {
  net::TargetAddress target = net::TargetAddress::from_host(host);
  auto r = co_await detail::vmess_stream(*this, std::move(target), port, std::move(payload));
  co_return r;
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::dial_transport(std::string_view host,
                                                                                     std::uint16_t port) const {
  // The transport layer gets the connector name, the node address and the protocol name. REALITY
  // is passed only when the connector prepared it, and is null otherwise.
  const transport::TransportNode node{name_, server_, server_port_, std::string(outbound_->name())};
  const transport::PreparedReality* reality = prepared_->reality ? &*prepared_->reality : nullptr;
  co_return co_await transport::dial_transport(node, host, port, outbound_->transport(), reality);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::send_handshake_over_transport(
    net::TargetAddress target, Bytes payload, std::uint16_t port) const {
  // buf backs the view that host_view may return, so it lives in the frame across the co_await
  // below.
  net::TargetAddress::HostBuffer buf;
  auto stream = co_await dial_transport(target.host_view(buf), port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The handshake is built after the transport is up and carries the payload, so the first flushed
  // write holds both; "protocol" is passed as send_and_flush's label.
  auto hs = build_handshake(target, port, payload);
  if (!hs) co_return std::unexpected(std::move(hs.error()));
  auto sent = co_await detail::send_and_flush(**stream, *hs, "protocol");
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(*stream);
}

}  // namespace quorb::connector
