/*
 * Keeps listeners in a vector behind a reader-writer lock: add appends under the exclusive lock,
 * while dispatch and size share the read lock, so dispatches may run concurrently.
 */
#include "telemetry/listener_registry.h"

#include <mutex>

namespace quorb::telemetry {

void ListenerRegistry::add(std::shared_ptr<SdkEventListener> listener) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::unique_lock lock(mutex_);
  listeners_.emplace_back(std::move(listener), id);
}

void ListenerRegistry::dispatch(const SdkEvent& event) const {
  std::shared_lock lock(mutex_);
  for (const auto& [listener, id] : listeners_) listener->on_event(event);
}

std::size_t ListenerRegistry::size() const {
  std::shared_lock lock(mutex_);
  return listeners_.size();
}

}  // namespace quorb::telemetry
