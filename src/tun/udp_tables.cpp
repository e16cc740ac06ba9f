/*
 * Keeps per-flow UDP counters and the two QUIC tables for adaptive degrade, all in sharded maps.
 * QuicFailureTable counts failures per label and evicts the record with the oldest last failure
 * when full. QuicDegradeTable stores mark times that expire after a window, either on lookup or in
 * bulk through reap.
 */
#include "tun/udp_tables.h"

#include <limits>

namespace quorb::tun {

namespace {

template <class T>
void saturating_add(T& v) {
  // Stops at the type's maximum instead of wrapping back to zero.
  if (v != std::numeric_limits<T>::max()) ++v;
}

}  // namespace

void count_udp_answer(UdpSessionTable& table, const FlowKey& flow, std::size_t n) {
  table.update(flow, [n](UdpSessionEntry& e) {
    e.packets_down += 1;
    e.bytes_down += n;
  });
}

bool QuicFailureTable::record_failure(const std::string& label, QuicFailureKind kind, std::uint32_t threshold) {
  // Threshold 0 answers true without touching the table.
  if (threshold == 0) return true;
  const auto now = clock_.now();
  auto count = [&](QuicFailureRecord& r) {
    saturating_add(r.consecutive);
    r.last_failure = now;
    switch (kind) {
      case QuicFailureKind::Timeout: saturating_add(r.timeouts); break;
      case QuicFailureKind::Error: saturating_add(r.errors); break;
      case QuicFailureKind::Slow:
        saturating_add(r.slow);
        r.last_slow = now;
        break;
    }
  };
  std::uint32_t consecutive = 0;
  if (!records_.update(label, [&](QuicFailureRecord& r) {
        count(r);
        consecutive = r.consecutive;
      })) {
    // Capacity 0 means no limit. With 4096 records, the one with the smallest last_failure is
    // dropped before inserting.
    if (capacity_ != 0 && records_.size() >= capacity_) {
      if (auto oldest = records_.min_key([](const QuicFailureRecord& r) { return r.last_failure; }))
        records_.remove(*oldest);
    }
    QuicFailureRecord fresh{now, std::nullopt, 0, 0, 0, 0};
    // A fresh record's consecutive goes from 0 to 1, so a first failure with threshold 1 returns
    // true.
    count(fresh);
    // Another task may have made the record meanwhile: count into that one.
    if (!records_.update(label, [&](QuicFailureRecord& r) {
          count(r);
          consecutive = r.consecutive;
        })) {
      consecutive = fresh.consecutive;
      records_.insert(label, fresh);
    }
  }
  // With threshold 3, the third failure since the record was made or reset returns true.
  return consecutive >= threshold;
}

void QuicDegradeTable::mark(const std::string& label, std::chrono::nanoseconds window,
                            telemetry::StatsCollector* stats) {
  if (window.count() != 0) marks_.insert(label, clock_.now());
  if (stats) stats->incr("adaptive.quic_degrade_mark");
}

bool QuicDegradeTable::degraded(const std::string& label, std::chrono::nanoseconds window) {
  auto at = marks_.get(label);
  if (!at) return false;
  const auto now = clock_.now();
  // With a 30 s window, a mark from 29 s ago is still degraded.
  if (now - *at < window) return true;
  // A mark made meanwhile stays.
  marks_.remove_if(label, [&](std::chrono::steady_clock::time_point t) { return now - t >= window; });
  return false;
}

std::size_t QuicDegradeTable::reap(std::chrono::nanoseconds window) {
  const auto now = clock_.now();
  // Returns how many marks were removed.
  return marks_.erase_if([&](const std::string&, std::chrono::steady_clock::time_point& at) { return now - at >= window; });
}

}  // namespace quorb::tun
