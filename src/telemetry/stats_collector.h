#pragma once
// The traffic and event counters of one client handle or mobile service,
// reported to from any thread and read back as the statistics document.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "telemetry/stats_snapshot.h"

namespace quorb::telemetry {

class StatsCollector {
 public:
  virtual ~StatsCollector() = default;
  virtual void add_bytes_up(std::uint64_t n) = 0;
  virtual void add_bytes_down(std::uint64_t n) = 0;
  virtual void tcp_opened() = 0;
  virtual void tcp_closed() = 0;
  virtual void udp_opened() = 0;
  virtual void udp_closed() = 0;
  virtual void incr(std::string_view name) = 0;
  virtual void add(std::string_view name, std::uint64_t n) = 0;
  virtual StatsSnapshot snapshot() const = 0;
  virtual void reset() = 0;
};

// Six lock-free counters and named atomic counters behind a reader-writer
// lock (taken exclusively only to add a name).
// Counters wrap on overflow; closes never take the active counts below 0.
class SdkStats final : public StatsCollector {
 public:
  void add_bytes_up(std::uint64_t n) override;
  void add_bytes_down(std::uint64_t n) override;
  void tcp_opened() override;
  void tcp_closed() override;
  void udp_opened() override;
  void udp_closed() override;
  void incr(std::string_view name) override;
  void add(std::string_view name, std::uint64_t n) override;
  // Each counter is read on its own: not one instant.
  StatsSnapshot snapshot() const override;
  void reset() override;

 private:
  // Apart: the app's feeding and polling threads add to them at once.
  alignas(64) std::atomic<std::uint64_t> bytes_up_{0};
  alignas(64) std::atomic<std::uint64_t> bytes_down_{0};
  alignas(64) std::atomic<std::uint64_t> tcp_connections_total_{0};
  std::atomic<std::uint64_t> tcp_connections_active_{0};
  std::atomic<std::uint64_t> udp_sessions_total_{0};
  std::atomic<std::uint64_t> udp_sessions_active_{0};
  mutable std::shared_mutex named_mutex_;
  std::map<std::string, std::atomic<std::uint64_t>, std::less<>> named_;
};

}  // namespace quorb::telemetry
