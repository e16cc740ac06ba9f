#pragma once
// MobileEventSink: the listener the mobile service gives its TUN engine and
// its local proxy. Each event becomes an entry of the service's event ring
// and, for some kinds, of its log ring; route-decision logs are sampled.
#include <memory>
#include <string>

#include "config/sections.h"
#include "proxy/events.h"
#include "service/rings.h"
#include "telemetry/events.h"

namespace quorb::service {

inline constexpr std::string_view kCoilPathConnectionSource = "mobile.local_proxy.coilpath_connection";

class MobileEventSink final : public telemetry::SdkEventListener, public proxy::LocalProxyEventSink {
 public:
  MobileEventSink(config::QuorbMobileDiagnosticsConfig diagnostics, std::shared_ptr<ServiceRings> rings)
      : diagnostics_(std::move(diagnostics)), rings_(std::move(rings)) {}

  // The TUN engine's events (SdkEventListener).
  void on_event(const telemetry::SdkEvent& event) override { on_tun_event(event); }
  // The local proxy's events (LocalProxyEventSink).
  void on_event(const proxy::LocalProxyEvent& event) override { on_local_proxy_event(event); }

  void on_tun_event(const telemetry::SdkEvent& event);
  void on_local_proxy_event(const proxy::LocalProxyEvent& event);

  void push_event(std::string event_type, Payload payload) { rings_->push_event(std::move(event_type), std::move(payload)); }
  void push_log(std::string level, std::string message, Payload fields) {
    rings_->push_log(std::move(level), std::move(message), std::move(fields));
  }
  // A CoilPath connection failure: last error, "mobile.local_proxy_error"
  // event and warning log, source "mobile.local_proxy.coilpath_connection".
  void record_local_proxy_error(const std::string& message);

  // True when the number most recently handed out is a multiple of
  // round(1 / rate); always for rate >= 1, never for rate <= 0.
  bool should_sample(double rate) const;

 private:
  config::QuorbMobileDiagnosticsConfig diagnostics_;
  std::shared_ptr<ServiceRings> rings_;
};

}  // namespace quorb::service
