// connect_probe_stream: the stream a URL test sends its requests on. VLESS
// builds the request header first and lets it leave with the first write.

#include "connector/proxy_connector.h"
#include "connector/detail/prepared_outbound.h"
#include "protocol/vless/vision_stream.h"
#include "protocol/vless/vless_encryption.h"
#include "protocol/vless/vless_stream.h"
#include "tls/reality_stream.h"

namespace quorb::connector {

namespace asio = boost::asio;

asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> ProxyConnector::connect_probe_stream(std::string host,
                                                                                           std::uint16_t port) const {
  // Only VLESS nodes take the path below; every other kind returns exactly what connect_stream
  // gives.
  const auto* vless = std::get_if<VlessKind>(&kind_);
  if (!vless) co_return co_await connect_stream(std::move(host), port);
  // The header is built before any dial, so a target it cannot carry fails without touching the
  // network. Its bytes are held back and leave with the first write.
  auto request = build_handshake_only(host, port);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // A true result selects the REALITY plus Vision branch; an error ends the probe.
  auto reality_path = takes_reality_vision(*vless);
  if (!reality_path) co_return std::unexpected(std::move(reality_path.error()));

  if (*reality_path) {
    auto connected = co_await reality_xtls_connect(*vless, host, port);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    const auto& id = *prepared_->vision_id;
    if (!id) co_return std::unexpected(id.error());
    // The record layer is read before the dialed stream is moved. Moving the owning pointer leaves
    // the object in place, so this pointer stays usable inside the Vision stream. The cast expects
    // reality_xtls_connect to yield a RealityRecordStream.
    auto* record_layer = static_cast<tls::RealityRecordStream*>(connected->get());
    auto response = std::make_unique<VlessResponseStream>(std::move(*connected));
    auto lazy = std::make_unique<VlessLazyRequestStream>(std::move(*request), std::move(response));
    co_return net::ProxyStreamPtr(std::make_unique<VlessVisionStream>(std::move(lazy), record_layer, *id));
  }

  // Without REALITY, the configured transport is dialed first, then the VLESS encryption prepared
  // with the connector replaces that stream.
  auto stream = co_await dial_transport(host, port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto secured = co_await vless_encrypt_stream(std::move(*stream), *prepared_->vless_encryption);
  if (!secured) co_return std::unexpected(std::move(secured.error()));
  *stream = std::move(*secured);
  auto response = std::make_unique<VlessResponseStream>(std::move(*stream));
  auto lazy = std::make_unique<VlessLazyRequestStream>(std::move(*request), std::move(response));
  // Vision wraps the lazy stream only when the flow asks for it, and here it gets no record layer.
  if (!is_vision_flow(vless->flow)) co_return net::ProxyStreamPtr(std::move(lazy));
  const auto& id = *prepared_->vision_id;
  if (!id) co_return std::unexpected(id.error());
  co_return net::ProxyStreamPtr(std::make_unique<VlessVisionStream>(std::move(lazy), nullptr, *id));
}

}  // namespace quorb::connector
