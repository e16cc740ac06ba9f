/*
 * Connects CoilPath to the mobile service. push_coilpath_event turns each variant of an ingress
 * event into a service event with string fields. Connection errors and the max-connections
 * overflow are also recorded as the last local-proxy error. CoilPathIngressRuntime owns the
 * started ingress. Its start_pump spawns a detached coroutine on the mobile runtime that shares
 * the sink and the event channel through shared_ptr and pumps events until the channel yields
 * nothing. Closing the channel in abort_all, which the destructor calls, is what ends that
 * coroutine. The ingress starter and the datagram-factory builder read the node's settings and map
 * each failing stage to its own error code. default_coilpath_hooks wires those two into the
 * service.
 */
#include "service/coilpath_part.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "config/sdk_error.h"
#include "connector/coilpath/datagram_relay.h"

namespace quorb::service {

namespace {

namespace cc = connector::coilpath;
namespace cp = proxy::coilpath;
using Event = cp::CoilPathIngressEvent;

// Wraps the text as an SDK protocol error and returns its display form, so ingress failures carry
// that error's formatting.
std::string protocol_text(std::string text) { return config::SdkError::protocol(std::move(text)).to_string(); }

}  // namespace

void push_coilpath_event(MobileEventSink& sink, const Event& event) {
  // The event type is read once, before the visit, and names the event in every branch.
  const std::string type(event.event_type());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Accepted and closed share one payload shape: the current active count and the connection
        // id.
        if constexpr (std::is_same_v<V, Event::ConnectionAccepted> || std::is_same_v<V, Event::ConnectionClosed>) {
          sink.push_event(type, {{"active_connections", std::to_string(v.active_connections)},
                                 {"connection_id", std::to_string(v.connection_id)}});
        } else if constexpr (std::is_same_v<V, Event::ConnectionStage>) {
          sink.push_event(type,
                          {{"connection_id", std::to_string(v.connection_id)}, {"detail", v.detail}, {"stage", v.stage}});
        } else if constexpr (std::is_same_v<V, Event::ConnectionError>) {
          sink.push_event(type, {{"connection_id", std::to_string(v.connection_id)}, {"message", v.message}});
          sink.record_local_proxy_error(v.message);
        } else {
          // The remaining alternative carries max_connections. With max 64 and active 64 the
          // message reads "CoilPath local-proxy max connections exceeded: max=64, active=64". A
          // new variant alternative would land here and stop compiling unless it has these fields.
          const auto message = fmt::format("CoilPath local-proxy max connections exceeded: max={}, active={}",
                                           v.max_connections, v.active_connections);
          sink.push_event(type, {{"active_connections", std::to_string(v.active_connections)},
                                 {"max_connections", std::to_string(v.max_connections)},
                                 {"message", message}});
          sink.record_local_proxy_error(message);
        }
      },
      event.value);
}

// Each awaited receive either yields an event, which is pushed at once, or an empty result, which
// ends the loop and the coroutine.
boost::asio::awaitable<void> coilpath_connection_event_pump(std::shared_ptr<MobileEventSink> sink,
                                                            std::shared_ptr<cp::CoilPathIngressEvents> events) {
  while (auto event = co_await events->receive()) push_coilpath_event(*sink, *event);
}

void CoilPathIngressRuntime::abort_all() {
  ingress_->abort_all();
  ingress_->events()->close();
}

void CoilPathIngressRuntime::add_stats(telemetry::StatsSnapshot& into) const {
  // Stats are read once, so all four counters and the active gauge come from the same snapshot.
  // The max gauge is read from the ingress itself.
  const auto s = ingress_->stats();
  into.counters["mobile.coilpath.connections_total"] = s.connections_total;
  into.counters["mobile.coilpath.connections_closed_total"] = s.connections_closed_total;
  into.counters["mobile.coilpath.connection_errors_total"] = s.connection_errors_total;
  into.counters["mobile.coilpath.max_connections_exceeded_total"] = s.max_connections_exceeded_total;
  into.gauges["mobile.coilpath.active_connections"] = static_cast<std::int64_t>(s.active_connections);
  into.gauges["mobile.coilpath.max_connections"] = static_cast<std::int64_t>(ingress_->max_connections());
}

void CoilPathIngressRuntime::start_pump(std::shared_ptr<MobileEventSink> sink) {
  // Without a mobile runtime this returns without spawning a pump and without reporting the
  // failure.
  auto rt = mobile_runtime();
  if (!rt) return;
  // Detached, so the coroutine's lifetime rests on the sink and channel pointers it holds, not on
  // this object.
  boost::asio::co_spawn((*rt)->executor(), coilpath_connection_event_pump(std::move(sink), ingress_->events()),
                        boost::asio::detached);
}

Result<std::optional<cc::CoilPathLocalProxySettings>, std::string> coilpath_node_settings(
    const MobileOutboundConfig& outbound) {
  auto map = connector::coilpath_runtime_metadata_from_node_config(outbound);
  if (!map) return std::unexpected(map.error());
  return cc::CoilPathLocalProxySettings::from_node_settings(*map);
}

Result<std::shared_ptr<CoilPathIngressPart>, QuorbError> start_coilpath_ingress_part(
    const MobileOutboundConfig& outbound, cp::CoilPathIngressOptions options) {
  constexpr std::string_view kSource = "mobile.local_proxy";
  auto settings = coilpath_node_settings(outbound);
  // Both a settings read failure and an empty result get the same factory_failed code. Only the
  // message tells them apart.
  if (!settings) return std::unexpected(QuorbError::new_owned("local_proxy.coilpath_factory_failed", protocol_text(settings.error()), kSource));
  if (!*settings)
    return std::unexpected(QuorbError::new_owned("local_proxy.coilpath_factory_failed",
                                 protocol_text("CoilPath settings did not produce a runtime factory"), kSource));
  auto rt = mobile_runtime();
  // A runtime lookup error is passed through unchanged.
  if (!rt) return std::unexpected(rt.error());
  // Blocks until the start finishes. The outer result reports block_on failures and the inner one
  // the start itself. The double dereference moves the settings out of the Result and then the
  // optional.
  auto started = (*rt)->block_on(cp::start_coilpath_ingress(std::move(**settings), std::move(options)));
  // A call from a runtime thread gets its own message. Every other block_on failure reads
  // "internal task failed".
  if (!started)
    return std::unexpected(QuorbError::new_owned("local_proxy.coilpath_start_failed",
                                 started.error() == BlockOnError::RuntimeThread
                                     ? "blocking call from a library runtime thread is not allowed"
                                     : "internal task failed",
                                 kSource));
  // The start's own error text becomes the message under the start_failed code.
  if (!*started) return std::unexpected(QuorbError::new_owned("local_proxy.coilpath_start_failed", started->error(), kSource));
  // The runtime takes sole ownership of the ingress, and its destructor aborts every connection.
  return std::make_shared<CoilPathIngressRuntime>(std::move(**started));
}

Result<std::optional<tun::CoilPathDatagramFactory>, QuorbError> coilpath_datagram_factory_for(
    const MobileOutboundConfig& outbound, std::string_view source) {
  // Unlike coilpath_node_settings, each stage here keeps its own error code: metadata, settings
  // reader, and empty settings.
  auto map = connector::coilpath_runtime_metadata_from_node_config(outbound);
  if (!map) return std::unexpected(QuorbError::new_owned("packet.coilpath_settings_failed", map.error(), source));
  auto settings = cc::CoilPathLocalProxySettings::from_node_settings(*map);
  if (!settings) return std::unexpected(QuorbError::new_owned("packet.coilpath_datagram_factory_failed", settings.error(), source));
  if (!*settings)
    return std::unexpected(
        QuorbError::new_owned("packet.coilpath_datagram_factory_missing", "missing CoilPath datagram relay factory", source));
  // One relay (and its cached carrier) per factory; each call holds it until its exchange ends.
  auto relay = std::make_shared<cc::CoilPathDatagramRelay>(std::move(**settings));
  // The lambda holds the relay's shared_ptr by value, so the relay lives as long as any copy of
  // the factory.
  return std::optional<tun::CoilPathDatagramFactory>(
      [relay](std::string host, std::uint16_t port, Bytes payload) {
        return cc::coilpath_relay_datagram(relay, std::move(host), port, std::move(payload));
      });
}

CoilPathHooks default_coilpath_hooks() {
  CoilPathHooks h;
  // The service and node arguments are ignored, and the ingress starts with default options.
  h.start_ingress = [](QuorbMobileService&, const config::QuorbMobileNodeConfig&, const MobileOutboundConfig& out) {
    return start_coilpath_ingress_part(out);
  };
  // The node argument is ignored. Only the outbound and the source label reach the builder.
  h.datagram_factory = [](const config::QuorbMobileNodeConfig&, const MobileOutboundConfig& out,
                          std::string_view source) { return coilpath_datagram_factory_for(out, source); };
  return h;
}

}  // namespace quorb::service
