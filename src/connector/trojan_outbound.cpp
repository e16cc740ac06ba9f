// Trojan nodes: the request over the live transport, and UDP on a fresh
// plain TCP connection.
#include "connector/detail/outbounds.h"
#include "connector/detail/prepared_outbound.h"
#include "connector/proxy_connector.h"
#include "net/target_address.h"
#include "protocol/trojan/request.h"

namespace quorb::connector::detail {

namespace asio = boost::asio;
namespace trojan = protocol::trojan;

namespace {

// Trojan's Outbound. It keeps the node's TrojanKind by value, sends stream requests through the
// connector's live transport and hands UDP to relay_trojan with that kind.
class TrojanOutbound final : public Outbound {
 public:
  explicit TrojanOutbound(TrojanKind kind) : kind_(std::move(kind)) {}

  std::string_view name() const override { return "trojan"; }
  // Points into kind_, so the pointer is valid only while this outbound lives. It is null when the
  // node has no transport block.
  const TrojanTransportConfig* transport() const override { return kind_.transport ? &*kind_.transport : nullptr; }

  void prepare(const std::string&, PreparedOutbound& out) const override {
    // The password is hashed once, here. build_handshake and relay_trojan both read the hash back
    // from the connector's prepared state as trojan_key.
    out.trojan_key = trojan::trojan_password_hash(kind_.password);
  }

  ConnectorResult<Bytes> build_handshake(const ProxyConnector& c, const net::TargetAddress& target, std::uint16_t port,
                                         ByteView payload) const override {
    // The transport settings stay empty here, while relay_trojan passes the node's transport. Only
    // the wire bytes of the built request are returned.
    trojan::TrojanSettings settings{c.prepared().trojan_key, std::nullopt};
    auto r = trojan::trojan_build_tcp_request(settings, target, port, payload);
    if (!r) return std::unexpected(ConnectorError::handshake(r.error()));
    return std::move(r->wire);
  }

  // Plain TCP serves only a node without TLS, REALITY or another transport.
  std::optional<ConnectorError> plain_connect_refusal() const override {
    const auto& t = kind_.transport;
    // A node with no transport block passes. Any TLS-related field that is set causes a refusal
    // even with tls_enabled false, and so does any kind other than Tcp.
    if (t && (t->tls_enabled || t->transport != transport::TransportKind::Tcp || t->reality || t->allow_insecure ||
              t->ca_cert_path || t->tls_sni || t->tls_alpn || t->tls_fingerprint)) {
      return ConnectorError::config("configured transport requires connect_stream() live dialing");
    }
    return std::nullopt;
  }

  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(const ProxyConnector& c, net::TargetAddress target,
                                                                       std::uint16_t port) const override {
    // The payload is empty, so the request goes out alone. connect_with_payload below sends the
    // caller's first bytes together with the request.
    auto r = co_await c.send_handshake_over_transport(std::move(target), {}, port);
    co_return r;
  }

  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_with_payload(const ProxyConnector& c,
                                                                             net::TargetAddress target,
                                                                             std::uint16_t port,
                                                                             Bytes payload) const override {
    auto r = co_await c.send_handshake_over_transport(std::move(target), std::move(payload), port);
    co_return r;
  }

  asio::awaitable<ConnectorResult<Bytes>> relay_udp(const ProxyConnector& c, std::string host, std::uint16_t port,
                                                    Bytes payload, UdpRelayOptions options) const override {
    // The node's kind goes along so that relay_trojan can check its transport and pass it to the
    // request encoder.
    auto r = co_await relay_trojan(c, kind_, std::move(host), port, std::move(payload), std::move(options));
    co_return r;
  }

 private:
  TrojanKind kind_;
};

}  // namespace

// Each call builds a new outbound holding its own copy of kind.
std::shared_ptr<const Outbound> outbound_for(const TrojanKind& kind) { return std::make_shared<TrojanOutbound>(kind); }

}  // namespace quorb::connector::detail
