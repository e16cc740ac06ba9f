#pragma once
// The listeners of one component's SdkEvents: added once, each handed every
// dispatched event in the order in which they were added.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "telemetry/events.h"

namespace quorb::telemetry {

class ListenerRegistry {
 public:
  void add(std::shared_ptr<SdkEventListener> listener);
  // Calls every listener on this thread under the read lock: a listener must
  // not add listeners from within on_event.
  void dispatch(const SdkEvent& event) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::pair<std::shared_ptr<SdkEventListener>, std::uint64_t>> listeners_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace quorb::telemetry
