#pragma once
// The DNS detour's wire side: the query parser, the local answers, the check
// that an upstream answer belongs to its query, the answer cache and the
// upstream entry parser. No I/O here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "tun/config.h"
#include "tun/detail/sharded_map.h"
#include "tun/fake_ip.h"

namespace quorb::tun {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
// The largest upstream answer a direct exchange receives, and the cache keeps.
inline constexpr std::size_t kDnsAnswerLimit = 4096;

struct DnsQuery {
  std::string name;
  Bytes question;  // from offset 12 to the end of QCLASS, as sent
  std::uint16_t id = 0;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
};

// None when the payload is not a standard query with a question.
std::optional<DnsQuery> parse_dns_query(ByteView payload);

// Flags 0x8580, the question, one A record (a pointer to the question's name).
Bytes build_dns_a_answer(const DnsQuery& query, Ipv4 address, std::uint32_t ttl);
// Flags 0x8580, the question, no records.
Bytes build_dns_empty_answer(const DnsQuery& query);

// An upstream answer belongs to the query when it has QR set, the query's id
// and as first question the query's name (ASCII case aside), type and class.
bool dns_answer_matches(const DnsQuery& query, ByteView answer);

const char* dns_upstream_mode_name(DnsUpstreamMode mode);

struct DnsCacheEntry {
  std::optional<Bytes> answer;  // upstream answer, id zeroed
  std::chrono::steady_clock::time_point inserted;
  std::optional<Ipv4> address;
};

class DnsCache {
 public:
  DnsCache(const TunDnsSettings& settings, const Clock& clock = SystemClock::instance());

  // "<name in ASCII lower case>:<qtype>".
  static std::string key(std::string_view name, std::uint16_t qtype);

  void insert(const std::string& key, std::optional<Bytes> answer, std::optional<Ipv4> address);
  // A copy with the id zeroed; answers under 2 bytes or over
  // kDnsAnswerLimit are not stored.
  void store_answer(const std::string& key, ByteView answer);
  // The entry while its whole seconds are fewer than the TTL; a stale one
  // is removed.
  std::optional<DnsCacheEntry> fresh(const std::string& key);
  // The maintenance step: everything when the cache is off, else the stale.
  void expire();
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  bool stale(const DnsCacheEntry& e, std::chrono::steady_clock::time_point now) const;

  const bool enabled_;
  const std::uint64_t max_entries_;
  const std::uint64_t ttl_secs_;
  const Clock& clock_;
  detail::ShardedMap<std::string, DnsCacheEntry> entries_;
};

struct DnsUpstream {
  std::string host;
  std::uint16_t port = 53;
  std::string label;
};

// The first usable entry.
std::optional<DnsUpstream> parse_dns_upstream(const std::vector<std::string>& entries);

}  // namespace quorb::tun
