/*
 * Holds the state that an ingress's listener, carrier slot and connection tasks share through one
 * shared pointer. A counter of free permits starts at max_connections. try_take_permit takes one
 * unit from it, and Permit gives that unit back when it is released or destroyed. EventSender
 * sends events to the event channel without waiting and closes the channel when the last sender
 * goes.
 */
#pragma once
// What the CoilPath ingress's listener, its carrier slot and its connection
// tasks share.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/stop_signal.h"
#include "proxy/coilpath/detail/carrier_slot.h"
#include "proxy/coilpath/ingress.h"

namespace quorb::proxy::coilpath::detail {

struct ConnState;

struct IngressShared {
  // permits reads the settings member, which is built first because it is declared first; moving
  // permits above settings would make it read an unbuilt object.
  IngressShared(cc::CoilPathLocalProxySettings s, CoilPathIngressOptions o)
      : settings(std::move(s)), options(std::move(o)), permits(settings.max_connections) {}

  const cc::CoilPathLocalProxySettings settings;
  const CoilPathIngressOptions options;
  CoilPathCarrierSlot slot;
  std::atomic<std::uint64_t> next_flow_id{1};
  std::atomic<std::uint64_t> next_connection_id{1};
  CoilPathIngressStats stats;
  std::atomic<std::size_t> permits;
  StopSignal stop;
  // The running connections, for abort_all.
  std::mutex conns_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnState>> conns;

  bool try_take_permit() {
    std::size_t n = permits.load();
    // On failure compare_exchange_weak reloads n, so the count never drops below zero: with n=1
    // and two takers, one sets it to 0 and the other reloads 0 and returns false.
    while (n > 0) {
      if (permits.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
};

using Shared = std::shared_ptr<IngressShared>;

// A sending end of the event channel; the last one to go closes the channel.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<CoilPathIngressEvents> channel) : channel_(std::move(channel)) {}
  // Copying is deleted, so the channel closes only when the one sender is destroyed, which is when
  // the last Events pointer to it goes.
  ~EventSender() { channel_->close(); }
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // Does not wait, and ignores whether the channel accepted the event.
  void send(CoilPathIngressEvent event) { channel_->try_send(event); }
  void stage(std::uint64_t id, std::string stage, std::string detail = {}) {
    send(CoilPathIngressEvent{CoilPathIngressEvent::ConnectionStage{std::move(stage), std::move(detail), id}});
  }

 private:
  std::shared_ptr<CoilPathIngressEvents> channel_;
};
using Events = std::shared_ptr<EventSender>;

// One admitted connection's share of the limit.
class Permit {
 public:
  explicit Permit(Shared shared) : shared_(std::move(shared)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  ~Permit() { release(); }
  void release() {
    // exchange clears shared_, so a later release or the destructor adds nothing and the permit is
    // returned once.
    if (shared_) std::exchange(shared_, nullptr)->permits.fetch_add(1);
  }

 private:
  Shared shared_;
};

}  // namespace quorb::proxy::coilpath::detail
