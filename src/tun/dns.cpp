/*
 * Parses the first question of a client query, builds local answers that echo its question bytes,
 * and checks upstream answers against the query by the same question reader. DnsCache keys entries
 * by lower-cased name and type, stamps each with the clock, and evicts the oldest entry when full.
 * Staleness is judged in whole seconds against one fixed TTL. parse_dns_upstream turns the first
 * usable configured entry into host, port and label.
 */
#include "tun/dns.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "net/protected_dial.h"

namespace quorb::tun {

namespace {

constexpr std::size_t kHeader = 12;
// A name's labels with their length bytes, the final zero byte aside
// (RFC 1035 3.1: 255 octets in all).
constexpr std::size_t kMaxNameOctets = 254;
// QR, AA, RD and RA set, opcode 0, RCODE 0 (no error).
constexpr std::uint16_t kAnswerFlags = 0x8580;

struct Question {
  std::string name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  // Offset into the payload, so the question bytes run from kHeader up to it.
  std::size_t end = 0;  // offset after QCLASS
};

// The first question: labels up to a zero byte or a compression pointer
// (not followed), then QTYPE and QCLASS. A name longer than DNS allows is
// refused: each one is kept in the fake-IP maps and the cache. So is a
// control character, which a resolver taking C strings would cut the name at
// while the policy saw all of it.
std::optional<Question> read_question(ByteView p) {
  std::size_t at = kHeader;
  std::size_t labels = 0;
  Question q;
  for (;;) {
    if (at >= p.size()) return std::nullopt;
    const std::uint8_t len = p[at];
    if (len == 0) {
      at += 1;
      break;
    }
    // A compression pointer ends the name after its two bytes; the name holds only the labels read
    // before it.
    if (len >= 0xC0) {
      at += 2;
      break;
    }
    ++labels;
    // The first test refuses a label running past the payload. The second counts the name's octets
    // so far, length bytes included. After ten 24-byte labels (250 octets), a 3-byte label reaches
    // 254 and passes; a 4-byte one makes 255 and is refused.
    if (p.size() - at - 1 < len || at + 1 + len - kHeader > kMaxNameOctets) return std::nullopt;
    std::string_view label(reinterpret_cast<const char*>(p.data() + at + 1), len);
    // A label is refused when check_utf8 or find_control_char returns a truthy result.
    if (check_utf8(label) || find_control_char(label)) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(label);
    at += 1 + len;
  }
  // The root name, or a name that starts with a pointer, is refused.
  if (labels == 0) return std::nullopt;
  // at can pass the end when a pointer's first byte is the payload's last.
  if (at > p.size() || p.size() - at < 4) return std::nullopt;
  q.qtype = load_be16(p.data() + at);
  q.qclass = load_be16(p.data() + at + 2);
  q.end = at + 4;
  return q;
}

// The header and the question; room for one A record after them.
Bytes answer_head(const DnsQuery& query, std::uint16_t ancount) {
  // Id big-endian, QDCOUNT 1, ANCOUNT from its low byte only (callers pass 0 or 1), NSCOUNT and
  // ARCOUNT 0.
  const std::uint8_t head[kHeader] = {static_cast<std::uint8_t>(query.id >> 8),
                                      static_cast<std::uint8_t>(query.id),
                                      kAnswerFlags >> 8,
                                      kAnswerFlags & 0xff,
                                      0,
                                      1,
                                      0,
                                      static_cast<std::uint8_t>(ancount),
                                      0,
                                      0,
                                      0,
                                      0};
  Bytes out;
  out.reserve(kHeader + query.question.size() + 16);
  out.insert(out.end(), std::begin(head), std::end(head));
  // The question is repeated exactly as the client sent it, case and any pointer included.
  out.insert(out.end(), query.question.begin(), query.question.end());
  return out;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  const auto v = parse_decimal<std::uint16_t>(text);
  return v ? std::optional(*v) : std::nullopt;
}

}  // namespace

std::optional<DnsQuery> parse_dns_query(ByteView payload) {
  // Fewer than 12 bytes cannot hold the header.
  if (payload.size() <= 11) return std::nullopt;
  // Byte 2 below 8 means QR clear and opcode 0, a standard query; AA, TC and RD may be anything.
  if (payload[2] >= 8) return std::nullopt;
  // QDCOUNT must be nonzero; only the first question is read, and the rest are ignored.
  if (load_be16(payload.data() + 4) == 0) return std::nullopt;
  auto q = read_question(payload);
  if (!q) return std::nullopt;
  DnsQuery out;
  out.name = std::move(q->name);
  out.question.assign(payload.begin() + kHeader, payload.begin() + static_cast<std::ptrdiff_t>(q->end));
  out.id = load_be16(payload.data());
  out.qtype = q->qtype;
  out.qclass = q->qclass;
  return out;
}

Bytes build_dns_a_answer(const DnsQuery& query, Ipv4 address, std::uint32_t ttl) {
  Bytes out = answer_head(query, 1);
  // Name pointer to offset 12, type A, class IN whatever the query's class, TTL big-endian,
  // RDLENGTH 4, then the address high byte first: 0x0A000001 becomes 0A 00 00 01.
  const std::uint8_t record[16] = {0xC0,
                                   0x0C,
                                   0,
                                   1,
                                   0,
                                   1,
                                   static_cast<std::uint8_t>(ttl >> 24),
                                   static_cast<std::uint8_t>(ttl >> 16),
                                   static_cast<std::uint8_t>(ttl >> 8),
                                   static_cast<std::uint8_t>(ttl),
                                   0,
                                   4,
                                   static_cast<std::uint8_t>(address >> 24),
                                   static_cast<std::uint8_t>(address >> 16),
                                   static_cast<std::uint8_t>(address >> 8),
                                   static_cast<std::uint8_t>(address)};
  out.insert(out.end(), std::begin(record), std::end(record));
  return out;
}

Bytes build_dns_empty_answer(const DnsQuery& query) { return answer_head(query, 0); }

bool dns_answer_matches(const DnsQuery& query, ByteView answer) {
  if (answer.size() < kHeader) return false;
  if ((answer[2] & 0x80) == 0) return false;
  if (load_be16(answer.data()) != query.id) return false;
  if (load_be16(answer.data() + 4) == 0) return false;
  auto q = read_question(answer);
  // The same reader as for queries, so an answer whose question name breaks its limits never
  // matches.
  return q && q->qtype == query.qtype && q->qclass == query.qclass && ascii_iequal(q->name, query.name);
}

const char* dns_upstream_mode_name(DnsUpstreamMode mode) {
  switch (mode) {
    case DnsUpstreamMode::Direct: return "Direct";
    case DnsUpstreamMode::Proxy: return "Proxy";
    case DnsUpstreamMode::Policy: return "Policy";
    case DnsUpstreamMode::Disabled: break;
  }
  // Disabled, and any value outside the named cases, both show as "Disabled".
  return "Disabled";
}

// The cache holds the clock by reference, so the clock must outlive it.
DnsCache::DnsCache(const TunDnsSettings& settings, const Clock& clock)
    : enabled_(settings.dns_cache_enabled),
      max_entries_(settings.dns_cache_max_entries),
      ttl_secs_(settings.dns_cache_ttl_secs),
      clock_(clock) {}

std::string DnsCache::key(std::string_view name, std::uint16_t qtype) {
  // ("Example.COM", 1) gives "example.com:1", so lookups ignore ASCII case.
  return ascii_lower(name) + ":" + std::to_string(qtype);
}

bool DnsCache::stale(const DnsCacheEntry& e, std::chrono::steady_clock::time_point now) const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - e.inserted).count();
  // Seconds are truncated and a negative age counts as 0. With a TTL of 60, an age of 59.9 s is
  // fresh and 60.0 s is stale; a TTL of 0 makes every entry stale.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0)) >= ttl_secs_;
}

void DnsCache::insert(const std::string& key, std::optional<Bytes> answer, std::optional<Ipv4> address) {
  if (!enabled_) return;
  // A zero maximum means no bound. Eviction happens only when a new key arrives at capacity and
  // removes the entry with the earliest insert time; replacing an existing key keeps the count.
  if (max_entries_ != 0 && entries_.size() >= max_entries_ && !entries_.get(key)) {
    if (auto oldest = entries_.min_key([](const DnsCacheEntry& e) { return e.inserted; })) entries_.remove(*oldest);
  }
  entries_.insert(key, DnsCacheEntry{std::move(answer), clock_.now(), address});
}

void DnsCache::store_answer(const std::string& key, ByteView answer) {
  if (answer.size() < 2 || answer.size() > kDnsAnswerLimit) return;
  Bytes copy(answer.begin(), answer.end());
  // The cached copy carries no client id; cached_answer writes the asking query's id over these
  // two bytes.
  copy[0] = copy[1] = 0;
  insert(key, std::move(copy), std::nullopt);
}

std::optional<DnsCacheEntry> DnsCache::fresh(const std::string& key) {
  auto e = entries_.get(key);
  if (!e) return std::nullopt;
  // A stale entry is removed as it is read, so expire need not run first.
  if (stale(*e, clock_.now())) {
    entries_.remove(key);
    return std::nullopt;
  }
  return e;
}

void DnsCache::expire() {
  if (!enabled_) {
    entries_.clear();
    return;
  }
  const auto now = clock_.now();
  // One now for the whole sweep, so every shard is judged at the same instant.
  entries_.erase_if([&](const std::string&, DnsCacheEntry& e) { return stale(e, now); });
}

std::optional<DnsUpstream> parse_dns_upstream(const std::vector<std::string>& entries) {
  for (const auto& raw : entries) {
    const std::string entry(trim(raw));
    if (entry.empty()) continue;
    if (entry.starts_with("system://")) return DnsUpstream{entry, 53, entry};
    // A form net::parse_socket_addr accepts gives its address text and port.
    if (auto addr = net::parse_socket_addr(entry)) return DnsUpstream{addr->address().to_string(), addr->port(), entry};
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      std::uint16_t port = 53;
      if (entry.compare(close, 2, "]:") == 0) {
        // "[host]" with no port, or with a port that port_number refuses, keeps 53; "[h]:5353"
        // gives 5353. The host goes out without brackets.
        if (auto p = port_number(std::string_view(entry).substr(close + 2))) port = *p;
      }
      return DnsUpstream{entry.substr(1, close - 1), port, entry};
    }
    const auto colons = std::count(entry.begin(), entry.end(), ':');
    // "dns.example:5300" gives host dns.example and port 5300; an unparsable port skips the entry.
    if (colons == 1) {
      const auto at = entry.find(':');
      auto port = port_number(std::string_view(entry).substr(at + 1));
      if (!port) continue;
      return DnsUpstream{entry.substr(0, at), *port, entry};
    }
    // No colon or several: the whole entry is the host on port 53, and the label gains ":53", so
    // "dns.example" becomes "dns.example:53".
    return DnsUpstream{entry, 53, entry + ":53"};
  }
  return std::nullopt;
}

}  // namespace quorb::tun
