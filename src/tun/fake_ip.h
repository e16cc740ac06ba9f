#pragma once
// FakeIpPool: the addresses 198.18.0.1 .. 198.18.255.254 handed out for
// domains, with the reverse map through which connections to them are
// routed by domain.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tun/detail/sharded_map.h"

namespace quorb::tun {

using Ipv4 = std::uint32_t;  // host order

inline constexpr Ipv4 kFakeIpBase = (198u << 24) | (18u << 16) | 1u;
inline constexpr std::uint32_t kFakeIpPoolSize = 65534;

std::string ipv4_text(Ipv4 a);

class FakeIpPool {
 public:
  FakeIpPool(std::chrono::nanoseconds mapping_life, const Clock& clock = SystemClock::instance(),
             Ipv4 base = kFakeIpBase, std::uint32_t size = kFakeIpPoolSize);

  // The domain's address: its mapping while younger than the mapping life,
  // else the next address of the counter (taken from whichever domain held it).
  // Either way the mapping's life starts now: an answer carrying the address
  // may be used for its whole TTL.
  Ipv4 address_for(std::string_view domain);
  // Starts the life of the domain's mapping anew when it still holds address
  // and is younger than the mapping life; false otherwise.
  bool renew(Ipv4 address, std::string_view domain);
  // Reverse lookup, no age check.
  std::optional<std::string> domain_of(Ipv4 address) const;
  // Whether domain_of(address) gives domain, without its copy.
  bool maps_to(Ipv4 address, std::string_view domain) const;
  bool mapped(Ipv4 address) const { return addresses_.contains(address); }
  bool in_range(Ipv4 address) const { return address - base_ < size_ && address >= base_; }

  // Drops the mappings at least the mapping life old.
  void expire();
  // Empties both maps; the counter keeps its value.
  void clear();
  std::size_t size() const { return domains_.size(); }
  std::chrono::nanoseconds mapping_life() const { return life_; }
  Ipv4 base() const { return base_; }
  std::uint32_t pool_size() const { return size_; }

 private:
  struct Mapping {
    Ipv4 address = 0;
    std::chrono::steady_clock::time_point at;
  };

  const std::chrono::nanoseconds life_;
  const Clock& clock_;
  const Ipv4 base_;
  const std::uint32_t size_;
  detail::ShardedMap<std::string, Mapping> domains_;
  detail::ShardedMap<Ipv4, std::string> addresses_;
  std::atomic<std::uint32_t> counter_{0};
};

}  // namespace quorb::tun
