#pragma once
// The engine's flow table: for every relayed TCP connection and UDP flow,
// the real target (host and port) behind the packet-level flow.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/result.h"

namespace quorb::tun {

struct FlowKey {
  std::string source_host;
  std::uint16_t source_port = 0;
  std::string destination_host;
  std::uint16_t destination_port = 0;
  std::string network;  // "tcp" or "udp"

  bool operator==(const FlowKey&) const = default;
};

// SipHash-1-3 under the given keys over every member.
struct FlowKeyHash {
  std::uint64_t k0 = 0, k1 = 0;
  std::size_t operator()(const FlowKey& k) const;
};

struct NatEntry {
  FlowKey flow;
  std::string target_host;  // the domain behind a fake IP, else the address text
  std::uint16_t target_port = 0;
  std::chrono::steady_clock::time_point written;
  std::chrono::nanoseconds life{};
};

struct NatFull {
  std::size_t entries = 0;
  std::size_t capacity = 0;
};

class NatTable {
 public:
  // capacity 0: no limit.
  NatTable(std::size_t capacity, std::chrono::nanoseconds entry_life, const Clock& clock = SystemClock::instance());

  Result<void, NatFull> upsert(const FlowKey& key, std::string target_host, std::uint16_t target_port);
  std::optional<NatEntry> remove(const FlowKey& key);
  std::optional<NatEntry> get(const FlowKey& key) const;
  std::size_t len() const;
  void clear();
  // Removes every entry written at least its life ago.
  void reap_expired();

  std::size_t capacity() const { return capacity_; }
  std::chrono::nanoseconds entry_life() const { return life_; }

 private:
  const std::size_t capacity_;
  const std::chrono::nanoseconds life_;
  const Clock& clock_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<FlowKey, NatEntry, FlowKeyHash> entries_;
};

}  // namespace quorb::tun
