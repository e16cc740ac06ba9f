// VLESS with the Vision flow over REALITY on tcp: the REALITY handshake gives
// the record-level stream, on which Vision can later pass records through.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "connector/detail/prepared_outbound.h"
#include "connector/proxy_connector.h"
#include "protocol/vless/vision_stream.h"
#include "protocol/vless/vless_encryption.h"
#include "protocol/vless/vless_stream.h"
#include "tls/reality_client.h"
#include "tls/reality_stream.h"
#include "transport/transport_stack.h"

namespace quorb::connector {

namespace asio = boost::asio;
using net::ConnectorError;

// Returns false at once without the Vision flow, so an encryption setting that does not parse
// fails only Vision nodes. Returning true also needs the parsed encryption to be empty, a
// transport block with REALITY, and the Tcp kind.
ConnectorResult<bool> ProxyConnector::takes_reality_vision(const VlessKind& k) const {
  if (!is_vision_flow(k.flow)) return false;
  const auto& encryption = *prepared_->vless_encryption;
  if (!encryption) return std::unexpected(encryption.error());
  const auto& t = k.transport;
  return !*encryption && t && t->reality && t->transport == transport::TransportKind::Tcp;
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::reality_xtls_connect(
    const VlessKind& vless, std::string host, std::uint16_t port) const {
  // Dereferenced without a check. connect_reality_vision_stream calls this only after
  // takes_reality_vision has found both the transport and REALITY set.
  const TrojanTransportConfig& settings = *vless.transport;
  const transport::PreparedReality& prepared = *prepared_->reality;
  if (!prepared.options) co_return std::unexpected(prepared.options.error());
  const tls::RealityClientOptions options = *prepared.options;
  tls::reality_fingerprint_profile(name_, settings.reality->fingerprint);
  const std::string node = node_address();

  const auto& keys = prepared.keys;
  if (!keys) co_return std::unexpected(keys.error());
  // Dials the node directly with the target host and port, not through the transport stack.
  auto tcp = co_await dial_node(node, host, port);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  // The first attempt uses the key share as configured, and only Auto gets a retry.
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
        name_, first_error);
    // For Auto, the retry is a copy of the options narrowed to X25519 and runs on a second TCP
    // connection. Both errors go into the final message.
    tls::RealityClientOptions retry = options;
    retry.keyshare = tls::RealityKeyShare::X25519;
    auto again = co_await dial_node(node, host, port);
    if (!again) co_return std::unexpected(std::move(again.error()));
    auto second = co_await tls::reality_connect_xtls(net::ProxyStreamPtr(std::move(*again)), retry, *keys);
    if (!second) {
      co_return std::unexpected(ConnectorError::handshake(
          fmt::format("{}; hybrid attempt error: {}; x25519 fallback error: {}",
                      tls::reality_error_context("REALITY XTLS auto keyshare failed", options), first_error,
                      second.error().to_string())));
    }
    reality = std::move(*second);
  }
  // The result is a RealityRecordStream behind the generic pointer, and
  // connect_reality_vision_stream casts it back on that basis.
  co_return net::ProxyStreamPtr(std::move(reality));
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_reality_vision_stream(
    const VlessKind& vless, std::string host, std::uint16_t port) const {
  auto vision = takes_reality_vision(vless);
  if (!vision) co_return std::unexpected(std::move(vision.error()));
  // Nodes off the REALITY Vision path take the plain VLESS stream with no payload.
  if (!*vision) co_return co_await connect_vless_stream(vless, std::move(host), port, {});
  auto connected = co_await reality_xtls_connect(vless, host, port);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // The cast back holds because reality_xtls_connect wraps only a RealityRecordStream.
  std::unique_ptr<tls::RealityRecordStream> reality(static_cast<tls::RealityRecordStream*>(connected->release()));
  // The request is built only after the REALITY handshake succeeds, and start_reality_vision sends
  // it as the first data on that stream.
  auto request = build_handshake_only(host, port);
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return co_await start_reality_vision(std::move(reality), std::move(*request), *prepared_->vision_id);
}

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> start_reality_vision(
    std::unique_ptr<tls::RealityRecordStream> reality, Bytes request, ConnectorResult<VisionUserId> id) {
  // The REALITY record stream, which Vision passes records through.
  tls::RealityRecordStream* record_layer = reality.get();
  if (auto sent = co_await net::write_all(*reality, request); !sent) {
    co_return std::unexpected(ConnectorError::handshake(
        fmt::format("failed to send VLESS REALITY Vision handshake: {}", sent.error().to_string())));
  }
  // The flush follows the write, so the request leaves before any read waits for a response.
  if (auto flushed = co_await reality->flush(); !flushed) {
    co_return std::unexpected(ConnectorError::handshake(
        fmt::format("failed to flush VLESS REALITY Vision handshake: {}", flushed.error().to_string())));
  }
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto response = std::make_unique<VlessResponseStream>(net::ProxyStreamPtr(std::move(reality)));
  // VlessResponseStream wraps the REALITY stream, and the Vision stream receives both that stream
  // and the record-layer pointer.
  co_return net::ProxyStreamPtr(std::make_unique<VlessVisionStream>(std::move(response), record_layer, *id));
}

}  // namespace quorb::connector
