#pragma once
// Screening of the targets that leave the TUN side: destinations never
// relayed, private DNS, the route query, recently failed targets, and the
// per-target counter labels.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "policy/geo.h"
#include "policy/ip.h"
#include "policy/matcher.h"
#include "telemetry/stats_collector.h"
#include "tun/detail/sharded_map.h"

namespace quorb::tun {

// 255.255.255.255, 0/8, 127/8, 224/4, 169.254/16; ::, ::1, ff00::/8.
bool is_invalid_tun_target(const policy::IpAddress& ip);

// Port 853, or port 443 of a well-known DNS-over-HTTPS resolver.
bool is_private_dns_target(std::string_view host, std::uint16_t port);

policy::RouteQuery build_tun_route_query(std::string_view host, std::optional<policy::IpAddress> ip,
                                         std::uint16_t port, const policy::GeoIpTable& geoip,
                                         const policy::GeoSiteTable& geosite);

// Targets whose relay failed recently, by route label, host and port; the
// time-to-live comes with every call.
class FailedTargetCache {
 public:
  explicit FailedTargetCache(const Clock& clock = SystemClock::instance()) : clock_(clock) {}

  // "<label>:<host>:<port>".
  static std::string key(std::string_view label, std::string_view host, std::uint16_t port);

  bool is_failed(const std::string& key, std::chrono::nanoseconds ttl);
  void record(std::string key, std::chrono::nanoseconds ttl);
  // Drops the entries older than ttl.
  std::size_t reap(std::chrono::nanoseconds ttl);
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  const Clock& clock_;
  detail::ShardedMap<std::string, std::chrono::steady_clock::time_point> entries_;
};

// "<name>.<16 hex digits>": SipHash-1-3 (keys 0, 0) over key and a 0xFF byte.
std::string labelled_counter_name(std::string_view name, std::string_view key);
void record_labelled_counter(telemetry::StatsCollector* stats, std::string_view name, std::string_view key);

}  // namespace quorb::tun
