#pragma once
// The event and log rings of a mobile service with their shared sequence
// counter and last-error slot: one object, shared by the service and every
// event sink it hands out, so all entries share one numbering.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/quorb_error.h"
#include "service/poison_mutex.h"

namespace quorb::service {

using Payload = std::map<std::string, std::string>;

struct MobileEvent {
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::string event_type;
  Payload payload;
};

struct MobileLogEntry {
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::string level;  // "info" or "warning"
  std::string message;
  Payload fields;
};

// Keeps the newest max(1, capacity) entries in append order.
template <class Entry>
void trim_ring(std::vector<Entry>& ring, std::uint64_t capacity) {
  const std::uint64_t keep = capacity == 0 ? 1 : capacity;
  if (ring.size() > keep) ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() - keep));
}

struct ServiceRings {
  ServiceRings(std::uint64_t capacity, const Clock& clock) : capacity(capacity), clock(clock) {}

  // 1, 2, ...; 0 from a poisoned counter.
  std::uint64_t next_sequence();
  // The number most recently handed out; none when the counter is poisoned.
  std::optional<std::uint64_t> current_sequence();
  // The number is taken before the ring is locked and is used up even when
  // a poisoned ring drops the entry.
  void push_event(std::string event_type, Payload payload);
  void push_log(std::string level, std::string message, Payload fields);
  // Replaces the last error; a poisoned slot keeps its content.
  void replace_last_error(const config::QuorbError& error);

  // Copies, oldest first; empty when the ring is poisoned.
  std::vector<MobileEvent> events_copy();
  std::vector<MobileLogEntry> logs_copy();
  std::size_t events_len();
  std::size_t logs_len();

  const std::uint64_t capacity;
  const Clock& clock;
  Guarded<std::vector<MobileEvent>> events;
  Guarded<std::vector<MobileLogEntry>> logs;
  Guarded<std::uint64_t> sequence;
  Guarded<std::optional<config::QuorbError>> last_error;
};

}  // namespace quorb::service
