#pragma once
// The TUN engine's settings with every default, and its error type.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorb::tun {

using Duration = std::chrono::nanoseconds;

enum class DnsUpstreamMode : std::uint8_t { Disabled = 0, Direct = 1, Proxy = 2, Policy = 3 };

// "direct", "proxy", "policy" (exact); any other word is Disabled.
DnsUpstreamMode dns_upstream_mode_from(std::string_view word);

struct TunDnsSettings {
  std::vector<std::string> dns_upstreams = {"1.1.1.1:53", "8.8.8.8:53"};
  std::uint64_t dns_upstream_timeout_ms = 1500;
  DnsUpstreamMode dns_upstream_mode = DnsUpstreamMode::Disabled;
  std::uint64_t dns_cache_ttl_secs = 60;
  std::uint64_t dns_cache_max_entries = 2048;
  bool dns_cache_enabled = true;
  std::uint32_t answer_ttl_secs = 60;
};

struct TunProxyConfig {
  std::string name = "quorb-tun0";
  TunDnsSettings dns;
  std::optional<std::string> local_proxy_bridge_addr;
  Duration connect_timeout = std::chrono::seconds(10);
  Duration failed_target_cache_ttl = std::chrono::seconds(15);
  Duration udp_bridge_idle_ttl = std::chrono::seconds(60);
  Duration tcp_idle_timeout = std::chrono::seconds(90);
  Duration udp_session_timeout = std::chrono::seconds(120);
  Duration adaptive_quic_degrade_window = std::chrono::seconds(120);
  Duration udp_pressure_idle = std::chrono::seconds(15);
  Duration nat_entry_ttl = std::chrono::seconds(300);
  std::uint64_t max_udp_bridge_sessions = 256;
  std::uint64_t max_tcp_sessions = 4096;
  std::uint64_t max_udp_sessions = 2048;
  std::uint32_t adaptive_quic_degrade_failure_threshold = 2;
  std::uint16_t mtu = 1500;
  bool adaptive_quic_degrade_enabled = false;
  bool block_quic_udp = false;
  bool block_private_dns = false;
};

// The longest time a setting gives, in seconds (about 68 years; also the
// largest DNS TTL): a longer one is taken as this, so the nanoseconds and
// deadlines made of it stay within the clock's range.
inline constexpr std::uint64_t kLongestSettingSecs = 0x7FFFFFFF;

// Milliseconds of the built configuration as a duration.
inline Duration duration_from_ms(std::uint64_t ms) {
  return std::chrono::milliseconds(std::min(ms, kLongestSettingSecs * 1000));
}
// Seconds of the built configuration, at most kLongestSettingSecs.
inline std::uint64_t setting_secs(std::uint64_t secs) { return std::min(secs, kLongestSettingSecs); }

// A duration as the engine's texts write it: "10s", "1.5s", "500ms", "90µs".
std::string duration_text(Duration d);

// The maintenance tick: udp_session_timeout clamped to 50 ms .. 30 s.
Duration maintenance_tick(Duration udp_session_timeout);

class TunError {
 public:
  enum class Kind : std::uint8_t { InvalidConfig, InvalidState, Platform, Io };
  TunError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static TunError invalid_config(std::string t) { return {Kind::InvalidConfig, std::move(t)}; }
  static TunError invalid_state(std::string t) { return {Kind::InvalidState, std::move(t)}; }
  static TunError platform(std::string t) { return {Kind::Platform, std::move(t)}; }
  static TunError io(std::string t) { return {Kind::Io, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace quorb::tun
