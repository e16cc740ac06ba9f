#pragma once
// Client events as JSON handed to the app's callback: the listener of the
// client's SdkEvents, the listener of its local proxy, and the statistics
// document they embed.
#include <memory>
#include <mutex>

#include "base/quiescent_slot.h"
#include "json/reader.h"
#include "proxy/events.h"
#include "quorb/quorb.h"
#include "telemetry/events.h"
#include "telemetry/stats_snapshot.h"

namespace quorb::ffi {

// The app's callback of one client, shared with the client's listeners.
// Replacing it waits until no call of the old callback runs.
struct EventSlot {
  mutable QuiescentSlot<QuorbEventCallback> callback{nullptr};
};
using EventSlotPtr = std::shared_ptr<EventSlot>;

// {"counters":{..},"gauges":{..},"tags":{..}}, each map in key order.
json::Value stats_snapshot_value(const telemetry::StatsSnapshot& snapshot);

json::Value sdk_event_value(const telemetry::SdkEvent& event);
json::Value local_proxy_event_value(const proxy::LocalProxyEvent& event);

// Hands the event as compact JSON to the slot's callback on this thread; no
// lock is held during the call, but replacing the callback waits for it. No
// callback: dropped.
void dispatch_event(const EventSlot& slot, const json::Value& event);

class ClientEventListener final : public telemetry::SdkEventListener {
 public:
  explicit ClientEventListener(EventSlotPtr slot) : slot_(std::move(slot)) {}
  void on_event(const telemetry::SdkEvent& event) override;

 private:
  EventSlotPtr slot_;
};

class LocalProxyEventListener final : public proxy::LocalProxyEventSink {
 public:
  explicit LocalProxyEventListener(EventSlotPtr slot) : slot_(std::move(slot)) {}
  void on_event(const proxy::LocalProxyEvent& event) override;

 private:
  EventSlotPtr slot_;
};

}  // namespace quorb::ffi
