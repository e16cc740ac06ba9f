#pragma once
// ProxyConnector: one configured outbound node made ready to dial.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "connector/outbound_kind.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "net/target_address.h"
#include "net/tcp_stream.h"

namespace quorb::protocol::zephel {
class ZephelSessionPool;
}

namespace quorb::connector {

class AnyTlsSessionPool;
class AnyTlsPoolCell;
class Outbound;
class ZephelUdpSessionCache;
namespace detail {
struct PreparedOutbound;
}

using net::ConnectorError;
using net::ConnectorResult;

struct ProxyConnectorConfig {
  std::string server;  // DNS name or literal address, as configured
  OutboundKind kind;
  std::uint16_t server_port = 0;
};

class ProxyConnector {
 public:
  ProxyConnector(std::string name, ProxyConnectorConfig config);

  const std::string& name() const { return name_; }
  const std::string& server() const { return server_; }
  std::uint16_t server_port() const { return server_port_; }
  const OutboundKind& kind() const { return kind_; }
  // The kind's side of every operation below, made with the connector.
  const Outbound& outbound() const { return *outbound_; }
  // "server:port" as configured (an IPv6 literal stays unbracketed).
  std::string node_address() const;
  // The AnyTLS sessions of this connector, shared by its copies; the pool
  // (and its thread) is made by the first call. A handshake error when its
  // runtime cannot start.
  net::ConnectorResult<std::shared_ptr<AnyTlsSessionPool>> anytls_pool() const;
  // Whether the AnyTLS pool was made.
  bool anytls_pool_made() const;
  // The pooled Zephel sessions and the Zephel UDP sessions, shared by copies.
  const std::shared_ptr<protocol::zephel::ZephelSessionPool>& zephel_pool() const { return zephel_pool_; }
  const std::shared_ptr<ZephelUdpSessionCache>& zephel_udp_sessions() const { return zephel_udp_sessions_; }
  // What the kind's dials share (Shadowsocks keys, Trojan key, user ids,
  // VMess settings, VLESS encryption, REALITY options and keys), made with
  // the connector.
  const detail::PreparedOutbound& prepared() const { return *prepared_; }

  // The first bytes that make the node forward a new connection to
  // target:port, followed by payload. The text forms read host as
  // TargetAddress::from_host does.
  ConnectorResult<Bytes> build_handshake(const net::TargetAddress& target, std::uint16_t port,
                                         ByteView payload) const;
  ConnectorResult<Bytes> build_handshake(std::string_view host, std::uint16_t port, ByteView payload) const;
  ConnectorResult<Bytes> build_handshake_only(const net::TargetAddress& target, std::uint16_t port) const;
  ConnectorResult<Bytes> build_handshake_only(std::string_view host, std::uint16_t port) const;

  // A proxied stream to host:port through the node; the target stays binary
  // down to where the request is written.
  boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(net::TargetAddress target,
                                                                              std::uint16_t port) const;
  boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(std::string host,
                                                                              std::uint16_t port) const;

  // Plain TCP to the node with the kind's first bytes written, for kinds
  // that need no stream layer (raw, raw-target and plain Trojan).
  boost::asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> connect(net::TargetAddress target,
                                                                                   std::uint16_t port) const;
  boost::asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> connect(std::string host,
                                                                                   std::uint16_t port) const;

  // The sequences of single kinds, also called directly with an initial
  // payload of the caller's.
  boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_shadowsocks_stream(
      const protocol::shadowsocks::ShadowsocksSettings& settings, std::string host, Bytes payload,
      std::uint16_t port) const;
  // The node's live transport, then the kind's first bytes with payload.
  boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> send_handshake_over_transport(
      net::TargetAddress target, Bytes payload, std::uint16_t port) const;
  boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_vless_stream(
      const VlessKind& vless, std::string host, std::uint16_t port, Bytes payload) const;
  boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_vmess_stream(std::string host,
                                                                                    std::uint16_t port,
                                                                                    Bytes payload) const;

  // A proxied stream for a URL test: connect_stream for every kind but
  // VLESS; for VLESS the request header is built before any dial and leaves
  // with the first write.
  boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_probe_stream(std::string host,
                                                                                    std::uint16_t port) const;

  // Carries one datagram to host:port through the node and returns the
  // payload of the first reply (udp_relay.cpp).
  boost::asio::awaitable<ConnectorResult<Bytes>> relay_udp(std::string host, std::uint16_t port, Bytes payload) const;

  // The live transport of a Trojan, VLESS or VMess node, as its transport
  // settings ask: protected TCP, then TLS or REALITY (prepared with the
  // connector), then WebSocket or an HTTP/2 (or gRPC) stream.
  boost::asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> dial_transport(std::string_view host,
                                                                              std::uint16_t port) const;

  // Protected TCP to the node address; a failure is logged and is Connect.
  boost::asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> dial_node(const std::string& node,
                                                                                     std::string_view host,
                                                                                     std::uint16_t port) const;
  boost::asio::awaitable<ConnectorResult<std::unique_ptr<net::TcpStream>>> dial_node(
      const std::string& node, const net::TargetAddress& target, std::uint16_t port) const;

 private:
  std::string name_;
  std::string server_;
  OutboundKind kind_;
  std::uint16_t server_port_;
  std::shared_ptr<const Outbound> outbound_;
  std::shared_ptr<AnyTlsPoolCell> anytls_pool_;
  std::shared_ptr<protocol::zephel::ZephelSessionPool> zephel_pool_;
  std::shared_ptr<ZephelUdpSessionCache> zephel_udp_sessions_;
  std::shared_ptr<const detail::PreparedOutbound> prepared_;
};

// The raw-target header: "VAROZUDA1", prefix length, prefix, host length,
// host, port.
ConnectorResult<Bytes> build_raw_target_header(ByteView target_prefix, std::string_view host,
                                               std::uint16_t port, ByteView payload);

}  // namespace quorb::connector
