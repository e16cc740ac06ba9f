#pragma once
// The local proxy's counters, shared by its accept loop and sessions.
#include <atomic>
#include <cstdint>

#include "telemetry/stats_snapshot.h"

namespace quorb::proxy {

using telemetry::StatsSnapshot;

struct LocalProxyStats {
  std::atomic<std::uint64_t> total_connections{0};
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> proxied_connections{0};
  std::atomic<std::uint64_t> direct_connections{0};
  std::atomic<std::uint64_t> rejected_connections{0};
  std::atomic<std::uint64_t> bytes_up{0};
  std::atomic<std::uint64_t> bytes_down{0};
  // Clients closed for not sending their request in time (not in the snapshot).
  std::atomic<std::uint64_t> negotiation_timeouts{0};

  // The eleven values of the statistics document; no lock, each read alone.
  StatsSnapshot snapshot() const;
};

inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace quorb::proxy
