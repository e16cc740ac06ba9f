#pragma once
// The CoilPath side of the mobile service: the started ingress as the
// local-proxy slot keeps it, the pump that turns its connection events into
// "mobile.coilpath.*" events, and the default hooks (ingress start and
// datagram factory) built from a node.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxy/coilpath/ingress.h"
#include "service/mobile_service.h"

namespace quorb::service {

// One ingress event as service events (failures also as the last error).
void push_coilpath_event(MobileEventSink& sink, const proxy::coilpath::CoilPathIngressEvent& event);

// Pushes each event in arrival order until the channel is closed and drained.
boost::asio::awaitable<void> coilpath_connection_event_pump(
    std::shared_ptr<MobileEventSink> sink, std::shared_ptr<proxy::coilpath::CoilPathIngressEvents> events);

class CoilPathIngressRuntime final : public CoilPathIngressPart {
 public:
  explicit CoilPathIngressRuntime(std::unique_ptr<proxy::coilpath::CoilPathIngress> ingress)
      : ingress_(std::move(ingress)) {}
  ~CoilPathIngressRuntime() override { abort_all(); }

  // Ends the ingress and closes its event channel, so the pump drains and ends.
  void abort_all() override;
  std::string host() const override { return ingress_->local_addr().address().to_string(); }
  std::uint16_t port() const override { return ingress_->local_addr().port(); }
  void add_stats(telemetry::StatsSnapshot& into) const override;
  // Spawns the pump on the mobile runtime.
  void start_pump(std::shared_ptr<MobileEventSink> sink) override;

  proxy::coilpath::CoilPathIngress& ingress() { return *ingress_; }

 private:
  std::unique_ptr<proxy::coilpath::CoilPathIngress> ingress_;
};

// The node's ingress settings: none when the node's settings name no
// runtime description, else the reader's error text.
Result<std::optional<connector::coilpath::CoilPathLocalProxySettings>, std::string> coilpath_node_settings(
    const MobileOutboundConfig& outbound);

// Starts the node's ingress on the mobile runtime (blocking). Errors:
// "local_proxy.coilpath_factory_failed", "local_proxy.coilpath_start_failed".
Result<std::shared_ptr<CoilPathIngressPart>, QuorbError> start_coilpath_ingress_part(
    const MobileOutboundConfig& outbound, proxy::coilpath::CoilPathIngressOptions options = {});

// The datagram factory over the CoilPath datagram relay. Errors:
// "packet.coilpath_settings_failed", "packet.coilpath_datagram_factory_failed",
// "packet.coilpath_datagram_factory_missing".
Result<std::optional<tun::CoilPathDatagramFactory>, QuorbError> coilpath_datagram_factory_for(
    const MobileOutboundConfig& outbound, std::string_view source);

// The hooks a service gets when it is given none.
CoilPathHooks default_coilpath_hooks();

}  // namespace quorb::service
