/*
 * Each push first takes a sequence number under the counter's lock, then appends the entry under
 * its ring's lock and trims the ring to capacity. Poisoned locks never throw: readers get zero,
 * none or empty results, and writers drop their entry.
 */
#include "service/rings.h"

namespace quorb::service {

std::uint64_t ServiceRings::next_sequence() {
  auto s = sequence.lock();
  // Returns 0 without incrementing, so while the counter is poisoned every entry gets 0.
  if (s.poisoned()) return 0;
  return ++*s;
}

std::optional<std::uint64_t> ServiceRings::current_sequence() {
  auto s = sequence.lock();
  if (s.poisoned()) return std::nullopt;
  return *s;
}

void ServiceRings::push_event(std::string event_type, Payload payload) {
  const std::uint64_t n = next_sequence();
  auto ring = events.lock();
  if (ring.poisoned()) return;
  // The timestamp is read from the shared clock at append time, after the number was taken, so
  // order by number and order by time can differ between threads.
  ring->push_back(MobileEvent{n, clock.unix_millis(), std::move(event_type), std::move(payload)});
  trim_ring(*ring, capacity);
}

void ServiceRings::push_log(std::string level, std::string message, Payload fields) {
  const std::uint64_t n = next_sequence();
  auto ring = logs.lock();
  if (ring.poisoned()) return;
  ring->push_back(MobileLogEntry{n, clock.unix_millis(), std::move(level), std::move(message), std::move(fields)});
  trim_ring(*ring, capacity);
}

void ServiceRings::replace_last_error(const config::QuorbError& error) {
  auto slot = last_error.lock();
  if (!slot.poisoned()) *slot = error;
}

std::vector<MobileEvent> ServiceRings::events_copy() {
  auto ring = events.lock();
  if (ring.poisoned()) return {};
  // Returns a copy made under the lock, so callers can read it after the lock is gone.
  return *ring;
}

std::vector<MobileLogEntry> ServiceRings::logs_copy() {
  auto ring = logs.lock();
  if (ring.poisoned()) return {};
  return *ring;
}

std::size_t ServiceRings::events_len() {
  auto ring = events.lock();
  return ring.poisoned() ? 0 : ring->size();
}

std::size_t ServiceRings::logs_len() {
  auto ring = logs.lock();
  return ring.poisoned() ? 0 : ring->size();
}

}  // namespace quorb::service
