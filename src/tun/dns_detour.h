#pragma once
// DnsDetour: the engine's answers to DNS queries (fake IPs, empty AAAA,
// upstream answers) and their cache.
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "tun/config.h"
#include "tun/dns.h"
#include "tun/fake_ip.h"

namespace quorb::tun {

struct DnsDetourOutcome {
  Bytes answer;
  std::string domain;
  std::optional<std::string> server;
  std::optional<std::string> error;
  std::string label;
  std::uint16_t qtype = 0;
  std::optional<Ipv4> answer_address;
  bool cache_hit = false;
  DnsUpstreamMode mode_shown = DnsUpstreamMode::Disabled;
};

class DnsDetour {
 public:
  DnsDetour(TunDnsSettings settings, std::shared_ptr<FakeIpPool> pool, const Clock& clock = SystemClock::instance())
      : settings_(std::move(settings)), pool_(std::move(pool)), cache_(settings_, clock) {}

  const TunDnsSettings& settings() const { return settings_; }
  FakeIpPool& pool() { return *pool_; }
  DnsCache& cache() { return cache_; }

  // A fake address for A, an empty answer for AAAA; both go into the cache.
  DnsDetourOutcome local_answer(const DnsQuery& query);
  // The fresh cache entry's answer, when it has one for the query's type.
  std::optional<DnsDetourOutcome> cached_answer(const DnsQuery& query, DnsUpstreamMode shown);

 private:
  const TunDnsSettings settings_;
  std::shared_ptr<FakeIpPool> pool_;
  DnsCache cache_;
};

}  // namespace quorb::tun
