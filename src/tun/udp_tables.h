#pragma once
// The UDP side's tables: one entry per UDP flow, and the two QUIC tables
// behind adaptive degrade (failures per target, degraded targets).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "telemetry/stats_collector.h"
#include "tun/detail/sharded_map.h"
#include "tun/flow_table.h"

namespace quorb::tun {

struct UdpSessionEntry {
  std::string target_host;
  std::chrono::steady_clock::time_point last_activity;
  std::uint64_t packets_up = 0;
  std::uint64_t packets_down = 0;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint16_t target_port = 0;
};

using UdpSessionTable = detail::ShardedMap<FlowKey, UdpSessionEntry, FlowKeyHash>;

// An answer written back for a flow: packets down + 1, bytes down + n.
void count_udp_answer(UdpSessionTable& table, const FlowKey& flow, std::size_t n);

enum class QuicFailureKind : std::uint8_t { Timeout, Error, Slow };

struct QuicFailureRecord {
  std::chrono::steady_clock::time_point last_failure;
  std::optional<std::chrono::steady_clock::time_point> last_slow;
  std::uint64_t timeouts = 0;
  std::uint64_t errors = 0;
  std::uint64_t slow = 0;
  std::uint32_t consecutive = 0;
};

class QuicFailureTable {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  explicit QuicFailureTable(const Clock& clock = SystemClock::instance(), std::size_t capacity = kDefaultCapacity)
      : clock_(clock), capacity_(capacity) {}

  // Counts one failure; true when the target's consecutive failures reach
  // the threshold (always with threshold 0, which records nothing). A new
  // target beyond the capacity pushes out the oldest record.
  bool record_failure(const std::string& label, QuicFailureKind kind, std::uint32_t threshold);
  void reset(const std::string& label) { records_.remove(label); }
  std::optional<QuicFailureRecord> get(const std::string& label) const { return records_.get(label); }
  std::size_t size() const { return records_.size(); }
  void clear() { records_.clear(); }

 private:
  const Clock& clock_;
  const std::size_t capacity_;
  detail::ShardedMap<std::string, QuicFailureRecord> records_;
};

class QuicDegradeTable {
 public:
  explicit QuicDegradeTable(const Clock& clock = SystemClock::instance()) : clock_(clock) {}

  // Stores the mark unless the window is zero; counts
  // "adaptive.quic_degrade_mark" either way.
  void mark(const std::string& label, std::chrono::nanoseconds window, telemetry::StatsCollector* stats);
  // Marked less than the window ago; an older mark is removed.
  bool degraded(const std::string& label, std::chrono::nanoseconds window);
  // Drops the marks at least the window old.
  std::size_t reap(std::chrono::nanoseconds window);
  std::size_t size() const { return marks_.size(); }
  void clear() { marks_.clear(); }

 private:
  const Clock& clock_;
  detail::ShardedMap<std::string, std::chrono::steady_clock::time_point> marks_;
};

}  // namespace quorb::tun
