/*
 * Screens the targets that leave the TUN side. It rejects addresses that are never relayed and
 * spots private DNS resolvers by host and port. It also builds the route query, keeps a
 * time-limited cache of failed targets, and names per-target counters by a hash of the target.
 * Callers build a cache key with key(), check it with is_failed() before a relay, set it with
 * record() after a failure, and sweep old entries with reap().
 */
#include "tun/screening.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tun/siphash.h"

namespace quorb::tun {

bool is_invalid_tun_target(const policy::IpAddress& ip) {
  const auto o = ip.octets();
  if (ip.is_v4()) {
    if (o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255) return true;
    if (o[0] == 0 || o[0] == 127 || (o[0] >= 224 && o[0] <= 239)) return true;
    return o[0] == 169 && o[1] == 254;
  }
  if (o[0] == 0xff) return true;
  // IPv6: the first 15 bytes zero and the last 0 or 1, so only :: and ::1 match here; ff00::/8 was
  // caught by the first byte above.
  return std::all_of(o.begin(), o.end() - 1, [](std::uint8_t b) { return b == 0; }) && o[15] <= 1;
}

namespace {

// Public DNS-over-HTTPS resolvers: host names, then IPv4 addresses.
constexpr std::array<std::string_view, 19> kPrivateDnsResolvers = {
    "dns.google",         "dns.google.com",  "cloudflare-dns.com", "mozilla.cloudflare-dns.com",
    "one.one.one.one",    "dns.quad9.net",   "dns11.quad9.net",    "doh.opendns.com",
    "dns.adguard.com",    "dns.nextdns.io",  "doh.cleanbrowsing.org",
    "8.8.8.8",            "8.8.4.4",         "1.1.1.1",            "1.0.0.1",
    "9.9.9.9",            "149.112.112.112", "208.67.222.222",     "208.67.220.220",
};

}  // namespace

bool is_private_dns_target(std::string_view host, std::uint16_t port) {
  if (port == 853) return true;
  if (port != 443) return false;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name(host);
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kPrivateDnsResolvers.begin(), kPrivateDnsResolvers.end(), name) != kPrivateDnsResolvers.end();
}

policy::RouteQuery build_tun_route_query(std::string_view host, std::optional<policy::IpAddress> ip,
                                         std::uint16_t port, const policy::GeoIpTable& geoip,
                                         const policy::GeoSiteTable& geosite) {
  policy::RouteQuery q;
  q.domain = std::string(host);
  q.port = port;
  q.inbound_source = "tun";
  // When no IP is given, a host that parses as an address supplies it.
  q.ip = ip ? ip : policy::IpAddress::parse(host);
  policy::fill_geo_members(q, geoip, geosite);
  return q;
}

std::string FailedTargetCache::key(std::string_view label, std::string_view host, std::uint16_t port) {
  return fmt::format("{}:{}:{}", label, host, port);
}

bool FailedTargetCache::is_failed(const std::string& key, std::chrono::nanoseconds ttl) {
  // A zero TTL disables the cache: record() stores nothing and nothing is ever reported as failed.
  if (ttl.count() == 0) return false;
  auto at = entries_.get(key);
  if (!at) return false;
  // An entry exactly ttl old still counts as failed. An older one is removed during this lookup
  // and reported as not failed.
  if (clock_.now() - *at <= ttl) return true;
  entries_.remove(key);
  return false;
}

void FailedTargetCache::record(std::string key, std::chrono::nanoseconds ttl) {
  if (ttl.count() == 0) return;
  entries_.insert(key, clock_.now());
}

std::size_t FailedTargetCache::reap(std::chrono::nanoseconds ttl) {
  const auto now = clock_.now();
  // Only entries strictly older than ttl are erased; the count erased is returned.
  return entries_.erase_if([&](const std::string&, auto& at) { return now - at > ttl; });
}

std::string labelled_counter_name(std::string_view name, std::string_view key) {
  // Fixed keys make the suffix depend only on the key text, so the same target gets the same
  // counter name in every run.
  SipHasher13 h(0, 0);
  h.write(as_bytes(key));
  const std::uint8_t end = 0xff;
  h.write(ByteView(&end, 1));
  return fmt::format("{}.{:016x}", name, h.finish());
}

void record_labelled_counter(telemetry::StatsCollector* stats, std::string_view name, std::string_view key) {
  // With no collector, the counter is skipped.
  if (!stats) return;
  stats->incr(labelled_counter_name(name, key));
}

}  // namespace quorb::tun
