// VLESS nodes: the request over the live transport (with VLESS Encryption and
// Vision where set), and the REALITY Vision sequence: with the Vision flow,
// no VLESS Encryption and REALITY over tcp, the REALITY handshake gives the
// record-level stream on which Vision can later pass records through.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "connector/detail/handshake_write.h"
#include "connector/detail/outbounds.h"
#include "connector/detail/prepared_outbound.h"
#include "connector/proxy_connector.h"
#include "net/target_address.h"
#include "protocol/vless/request.h"
#include "protocol/vless/vision_stream.h"
#include "protocol/vless/vless_encryption.h"
#include "protocol/vless/vless_stream.h"
#include "tls/reality_client.h"
#include "tls/reality_stream.h"
#include "transport/transport_stack.h"

namespace quorb::connector::detail {

namespace asio = boost::asio;
namespace vless = protocol::vless;

namespace {

// Whether this VLESS node takes the REALITY Vision sequence: the Vision
// flow, no VLESS Encryption, REALITY over tcp. An encryption setting that
// does not parse is the error, for the Vision flow only.
ConnectorResult<bool> takes_reality_vision(const ProxyConnector& c, const VlessKind& k) {
  if (!vless::is_vision_flow(k.flow)) return false;
  const auto& encryption = *c.prepared().vless_encryption;
  if (!encryption) return std::unexpected(encryption.error());
  const auto& t = k.transport;
  // Returning true needs the parsed encryption to be empty, a transport block with REALITY set,
  // and the Tcp kind. A missing transport block gives false.
  return !*encryption && t && t->reality && t->transport == transport::TransportKind::Tcp;
}

// TCP to the node and the REALITY handshake for XTLS, with the automatic
// key-share fallback (one warn line, a second connection). The stream is a
// tls::RealityRecordStream.
asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> reality_xtls_connect(const ProxyConnector& c,
                                                                           const VlessKind& vless,
                                                                           net::TargetAddress target,
                                                                           std::uint16_t port) {
  // Dereferenced without a check. connect_stream and connect_probe_stream call this only when
  // takes_reality_vision returned true, which requires the transport and REALITY to be set.
  const TrojanTransportConfig& settings = *vless.transport;
  const transport::PreparedReality& prepared = *c.prepared().reality;
  if (!prepared.options) co_return std::unexpected(prepared.options.error());
  const tls::RealityClientOptions options = *prepared.options;
  tls::reality_fingerprint_profile(c.name(), settings.reality->fingerprint);
  const std::string node = c.node_address();

  const auto& keys = prepared.keys;
  if (!keys) co_return std::unexpected(keys.error());
  // Dials through c.dial_node with the target, not through the transport stack.
  auto tcp = co_await c.dial_node(node, target, port);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  auto first = co_await tls::reality_connect_xtls(net::ProxyStreamPtr(std::move(*tcp)), options, *keys);
  std::unique_ptr<tls::RealityRecordStream> reality;
  if (first) {
    reality = std::move(*first);
  } else if (options.keyshare != tls::RealityKeyShare::Auto) {
    co_return std::unexpected(ConnectorError::handshake(fmt::format(
        "{}: {}", tls::reality_error_context("REALITY XTLS handshake failed", options), first.error().to_string())));
  } else {
    const std::string first_error = first.error().to_string();
    proxy_stream_logger()->warn(
        "proxy connector '{}' REALITY XTLS auto keyshare failed with hybrid first attempt ({}); retrying x25519-only",
        c.name(), first_error);
    // The retry copies the options, narrows only the key share to X25519, and runs on a fresh TCP
    // connection.
    tls::RealityClientOptions retry = options;
    retry.keyshare = tls::RealityKeyShare::X25519;
    auto again = co_await c.dial_node(node, target, port);
    if (!again) co_return std::unexpected(std::move(again.error()));
    auto second = co_await tls::reality_connect_xtls(net::ProxyStreamPtr(std::move(*again)), retry, *keys);
    // Both attempts' errors are reported, with context from the original Auto options.
    if (!second) {
      co_return std::unexpected(ConnectorError::handshake(
          fmt::format("{}; hybrid attempt error: {}; x25519 fallback error: {}",
                      tls::reality_error_context("REALITY XTLS auto keyshare failed", options), first_error,
                      second.error().to_string())));
    }
    reality = std::move(*second);
  }
  co_return net::ProxyStreamPtr(std::move(reality));
}

// VLESS's Outbound. prepare parses the UUID, the Vision id and the encryption setting once, and
// every connect path reads those results back from the connector's prepared state.
class VlessOutbound final : public Outbound {
 public:
  explicit VlessOutbound(VlessKind kind) : kind_(std::move(kind)) {}

  std::string_view name() const override { return "vless"; }
  const TrojanTransportConfig* transport() const override { return kind_.transport ? &*kind_.transport : nullptr; }

  void prepare(const std::string&, PreparedOutbound& out) const override {
    auto id = vless::parse_vless_uuid(kind_.uuid);
    // A bad UUID is stored as a handshake error instead of failing here, and build_handshake
    // returns it when used.
    out.vless_uuid = id ? ConnectorResult<vless::VlessUuid>(*id)
                        : std::unexpected(ConnectorError::handshake(id.error().to_string()));
    // The Vision id and encryption results are stored as returned, errors included, and checked
    // only where they are used.
    out.vision_id = vless::parse_vision_uuid(kind_.uuid);
    out.vless_encryption = vless::parse_vless_encryption(kind_.encryption);
  }

  ConnectorResult<Bytes> build_handshake(const ProxyConnector& c, const net::TargetAddress& target, std::uint16_t port,
                                         ByteView payload) const override {
    const auto& id = *c.prepared().vless_uuid;
    if (!id) return std::unexpected(id.error());
    // The payload is copied into the request, so it leaves in the same bytes as the header.
    vless::VlessRequest request{Bytes(payload.begin(), payload.end()), kind_.flow, target, port};
    auto r = vless::vless_build_tcp_request(*id, request);
    if (!r) return std::unexpected(ConnectorError::handshake(r.error().to_string()));
    return std::move(*r);
  }

  std::optional<ConnectorError> plain_connect_refusal() const override {
    // Every plain connect is refused, whatever the transport.
    return ConnectorError::config("VLESS response headers require connect_stream() instead");
  }

  // Vision without VLESS Encryption over REALITY on tcp gets the Vision
  // stream on the REALITY record stream; every other node vless_stream.
  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_stream(const ProxyConnector& c, net::TargetAddress target,
                                                                       std::uint16_t port) const override {
    auto vision = takes_reality_vision(c, kind_);
    if (!vision) co_return std::unexpected(std::move(vision.error()));
    // Other nodes dial through the transport stack and send the request with an empty payload.
    if (!*vision) co_return co_await vless_stream(c, kind_, std::move(target), port, {});
    auto connected = co_await reality_xtls_connect(c, kind_, target, port);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    // The cast back holds because reality_xtls_connect wraps only a RealityRecordStream.
    std::unique_ptr<tls::RealityRecordStream> reality(static_cast<tls::RealityRecordStream*>(connected->release()));
    // The request is built after the REALITY handshake, and start_reality_vision writes and
    // flushes it.
    auto request = c.build_handshake_only(target, port);
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return co_await vless::start_reality_vision(std::move(reality), std::move(*request), *c.prepared().vision_id);
  }

  // Without Vision the payload leaves with the request header.
  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_with_payload(const ProxyConnector& c,
                                                                             net::TargetAddress target,
                                                                             std::uint16_t port,
                                                                             Bytes payload) const override {
    // Vision nodes defer to the base Outbound handling of the payload instead of sending it
    // together with the header.
    if (vless::is_vision_flow(kind_.flow)) co_return co_await Outbound::connect_with_payload(c, std::move(target), port,
                                                                                      std::move(payload));
    co_return co_await vless_stream(c, kind_, std::move(target), port, std::move(payload));
  }

  // The request header is built before any dial and leaves with the first write.
  asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> connect_probe_stream(const ProxyConnector& c,
                                                                             net::TargetAddress target,
                                                                             std::uint16_t port) const override {
    // The request is built first, so a bad id or target fails before any connection is made.
    auto request = c.build_handshake_only(target, port);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto reality_path = takes_reality_vision(c, kind_);
    if (!reality_path) co_return std::unexpected(std::move(reality_path.error()));

    if (*reality_path) {
      auto connected = co_await reality_xtls_connect(c, kind_, target, port);
      if (!connected) co_return std::unexpected(std::move(connected.error()));
      const auto& id = *c.prepared().vision_id;
      if (!id) co_return std::unexpected(id.error());
      // The pointer is taken before the stream moves into the response stream. The Vision stream
      // ends up owning that chain, so the pointer stays valid with it.
      auto* record_layer = static_cast<tls::RealityRecordStream*>(connected->get());
      auto response = std::make_unique<vless::VlessResponseStream>(std::move(*connected));
      // The stack is Vision over the lazy request over the response stream over REALITY. The
      // record-layer pointer lets Vision reach the bottom layer directly.
      auto lazy = std::make_unique<vless::VlessLazyRequestStream>(std::move(*request), std::move(response));
      co_return net::ProxyStreamPtr(std::make_unique<vless::VlessVisionStream>(std::move(lazy), record_layer, *id));
    }

    net::TargetAddress::HostBuffer buf;
    auto stream = co_await c.dial_transport(target.host_view(buf), port);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // VLESS Encryption wraps the transport stream before any VLESS bytes are written, in the same
    // order as vless_stream.
    auto secured = co_await vless::vless_encrypt_stream(std::move(*stream), *c.prepared().vless_encryption);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
    *stream = std::move(*secured);
    auto response = std::make_unique<vless::VlessResponseStream>(std::move(*stream));
    auto lazy = std::make_unique<vless::VlessLazyRequestStream>(std::move(*request), std::move(response));
    // Without Vision the lazy request stream is the result. With Vision it is wrapped with a null
    // record layer, since no REALITY record stream exists on this path.
    if (!vless::is_vision_flow(kind_.flow)) co_return net::ProxyStreamPtr(std::move(lazy));
    const auto& id = *c.prepared().vision_id;
    if (!id) co_return std::unexpected(id.error());
    co_return net::ProxyStreamPtr(std::make_unique<vless::VlessVisionStream>(std::move(lazy), nullptr, *id));
  }

  asio::awaitable<ConnectorResult<Bytes>> relay_udp(const ProxyConnector&, std::string, std::uint16_t, Bytes,
                                                    UdpRelayOptions) const override {
    // Always returns a config error, so relay_udp_with fails for every VLESS node.
    co_return std::unexpected(ConnectorError::config("VLESS UDP relay is not supported by quorb-node live relay yet"));
  }

 private:
  VlessKind kind_;
};

}  // namespace

// Dials the transport, applies the prepared VLESS Encryption, and writes and flushes the request
// with any payload. Only then does it wrap the stream to read the response, adding Vision for the
// Vision flow.
asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> vless_stream(const ProxyConnector& c, const VlessKind& kind,
                                                                   net::TargetAddress target, std::uint16_t port,
                                                                   Bytes payload) {
  net::TargetAddress::HostBuffer buf;
  auto stream = co_await c.dial_transport(target.host_view(buf), port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto secured = co_await vless::vless_encrypt_stream(std::move(*stream), *c.prepared().vless_encryption);
  if (!secured) co_return std::unexpected(std::move(secured.error()));
  *stream = std::move(*secured);
  auto hs = c.build_handshake(target, port, payload);
  if (!hs) co_return std::unexpected(std::move(hs.error()));
  // The request is flushed before wrapping, so the node can answer before the first read.
  auto sent = co_await send_and_flush(**stream, *hs, "VLESS");
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto response = std::make_unique<vless::VlessResponseStream>(std::move(*stream));
  if (!vless::is_vision_flow(kind.flow)) co_return net::ProxyStreamPtr(std::move(response));
  // Non-Vision nodes never read the Vision id, so its parse error affects only Vision nodes.
  const auto& id = *c.prepared().vision_id;
  if (!id) co_return std::unexpected(id.error());
  co_return net::ProxyStreamPtr(std::make_unique<vless::VlessVisionStream>(std::move(response), nullptr, *id));
}

// Each call copies kind into a new outbound.
std::shared_ptr<const Outbound> outbound_for(const VlessKind& kind) { return std::make_shared<VlessOutbound>(kind); }

}  // namespace quorb::connector::detail
