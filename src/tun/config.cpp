/*
 * Turns TUN settings into text and bounds: it parses the DNS upstream mode word, writes durations
 * in the largest unit that still gives at least one, derives the maintenance tick and prefixes
 * TunError texts by kind.
 */
#include "tun/config.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorb::tun {

DnsUpstreamMode dns_upstream_mode_from(std::string_view word) {
  if (word == "direct") return DnsUpstreamMode::Direct;
  if (word == "proxy") return DnsUpstreamMode::Proxy;
  if (word == "policy") return DnsUpstreamMode::Policy;
  return DnsUpstreamMode::Disabled;
}

namespace {

// value / unit with up to nine fraction digits, trailing zeros dropped.
std::string with_fraction(std::uint64_t value, std::uint64_t unit, const char* suffix) {
  std::string out = std::to_string(value / unit);
  if (const std::uint64_t rest = value % unit) {
    std::string digits = std::to_string(rest);
    // The remainder is padded on the left to the unit's count of zeros. For example, unit
    // 1'000'000'000 has nine, so rest 5'000'000 becomes "005000000", which is trimmed to "005" and
    // gives "1.005s" for 1'005'000'000 ns.
    std::string frac(std::to_string(unit).size() - 1 - digits.size(), '0');
    frac += digits;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + suffix;
}

}  // namespace

std::string duration_text(Duration d) {
  // Negative durations are taken as zero and print as "0ns".
  const auto ns = static_cast<std::uint64_t>(std::max<Duration::rep>(d.count(), 0));
  if (ns >= 1'000'000'000) return with_fraction(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

Duration maintenance_tick(Duration udp_session_timeout) {
  // The default of 120 s gives a 30 s tick, and 10 ms is raised to 50 ms.
  return std::clamp<Duration>(udp_session_timeout, std::chrono::milliseconds(50), std::chrono::seconds(30));
}

std::string TunError::to_string() const {
  switch (kind_) {
    case Kind::InvalidConfig: return fmt::format("invalid tun config: {}", text_);
    case Kind::InvalidState: return fmt::format("invalid tun state: {}", text_);
    case Kind::Platform: return fmt::format("platform tun error: {}", text_);
    case Kind::Io: return fmt::format("tun i/o error: {}", text_);
  }
  // This is reached only for a kind outside the four enumerators, which returns the bare text.
  return text_;
}

}  // namespace quorb::tun
