/*
 * Implements SdkStats. Fixed traffic counters are relaxed atomics, so reporting threads never
 * block on them. Named counters live in a map whose lock is taken shared to raise an existing name
 * and exclusively only to insert one. snapshot folds both kinds into a StatsSnapshot with derived
 * totals, and reset zeroes everything.
 */
#include "telemetry/stats_collector.h"

#include <mutex>

namespace quorb::telemetry {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Lowers the counter by one unless it is already 0. A failed compare-exchange reloads value, so a
// racing close retries against the new count. Example: two closes on a count of 1 leave 0 rather
// than a wrapped maximum.
void decrement_to_zero(std::atomic<std::uint64_t>& counter) {
  std::uint64_t value = counter.load(kRelaxed);
  while (value != 0 && !counter.compare_exchange_weak(value, value - 1, kRelaxed)) {
  }
}

}  // namespace

void SdkStats::add_bytes_up(std::uint64_t n) { bytes_up_.fetch_add(n, kRelaxed); }
void SdkStats::add_bytes_down(std::uint64_t n) { bytes_down_.fetch_add(n, kRelaxed); }

void SdkStats::tcp_opened() {
  tcp_connections_total_.fetch_add(1, kRelaxed);
  tcp_connections_active_.fetch_add(1, kRelaxed);
}
void SdkStats::tcp_closed() { decrement_to_zero(tcp_connections_active_); }

void SdkStats::udp_opened() {
  udp_sessions_total_.fetch_add(1, kRelaxed);
  udp_sessions_active_.fetch_add(1, kRelaxed);
}
void SdkStats::udp_closed() { decrement_to_zero(udp_sessions_active_); }

void SdkStats::incr(std::string_view name) { add(name, 1); }

// Packet paths count per packet: a counter that exists is raised under the
// shared lock; only the first report of a name takes the exclusive one.
void SdkStats::add(std::string_view name, std::uint64_t n) {
  {
    std::shared_lock lock(named_mutex_);
    if (auto it = named_.find(name); it != named_.end()) {
      it->second.fetch_add(n, kRelaxed);
      return;
    }
  }
  // Another thread may have inserted the name between the two locks, so the map is searched again
  // before inserting; try_emplace builds the atomic in place from 0.
  std::unique_lock lock(named_mutex_);
  auto it = named_.find(name);
  if (it == named_.end()) it = named_.try_emplace(std::string(name), 0).first;
  it->second.fetch_add(n, kRelaxed);
}

StatsSnapshot SdkStats::snapshot() const {
  StatsSnapshot s;
  const std::uint64_t up = bytes_up_.load(kRelaxed), down = bytes_down_.load(kRelaxed);
  s.counters["bytes_up"] = up;
  s.counters["bytes_down"] = down;
  s.counters["bytes_total"] = up + down;
  s.counters["tcp_connections_total"] = tcp_connections_total_.load(kRelaxed);
  s.counters["udp_sessions_total"] = udp_sessions_total_.load(kRelaxed);
  {
    std::shared_lock lock(named_mutex_);
    // Each named counter is reported with a prefix: a name "quic" becomes the counter
    // "protocol.quic".
    for (const auto& [name, value] : named_) s.counters["protocol." + name] = value.load(kRelaxed);
  }
  const std::uint64_t tcp = tcp_connections_active_.load(kRelaxed), udp = udp_sessions_active_.load(kRelaxed);
  s.gauges["tcp_connections_active"] = static_cast<std::int64_t>(tcp);
  s.gauges["udp_sessions_active"] = static_cast<std::int64_t>(udp);
  // Summed from the two loads above. Example: 3 TCP and 2 UDP give 5.
  s.gauges["active_connections"] = static_cast<std::int64_t>(tcp + udp);
  return s;
}

void SdkStats::reset() {
  for (auto* c : {&bytes_up_, &bytes_down_, &tcp_connections_total_, &tcp_connections_active_, &udp_sessions_total_,
                  &udp_sessions_active_})
    c->store(0, kRelaxed);
  // Because lock is declared after empty, the old map is swapped out under the lock but destroyed
  // only after the lock is released.
  decltype(named_) empty;
  std::unique_lock lock(named_mutex_);
  named_.swap(empty);
}

}  // namespace quorb::telemetry
