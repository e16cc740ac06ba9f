/*
 * Converts the TUN start document into the engine's configuration and maps the results of the
 * app's queue ends to the integer codes the exports return.
 */
#include "ffi/client_tun.h"

#include <algorithm>
#include <chrono>

namespace quorb::ffi {

tun::TunProxyConfig tun_proxy_config(const TunCfg& cfg) {
  // Starts from the engine's default configuration and overwrites only these four fields.
  tun::TunProxyConfig c;
  c.mtu = cfg.mtu;
  // Seconds beyond what the duration holds are clamped, not wrapped.
  constexpr std::uint64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(tun::Duration::max()).count();
  c.connect_timeout = std::chrono::seconds(std::min(cfg.connect_timeout_secs, kMaxSecs));
  c.max_tcp_sessions = cfg.max_tcp_sessions;
  c.max_udp_sessions = cfg.max_udp_sessions;
  return c;
}

Result<tun::TunProxyConfig, std::string> read_tun_config(std::string_view text) {
  auto cfg = json::from_text<TunCfg>(text);
  if (!cfg) return fail(cfg.error().to_string());
  return tun_proxy_config(*cfg);
}

// Any failure other than Full reports -3.
int feed_code(const Result<void, tun::QueueStatus>& fed) {
  if (fed) return 0;
  return fed.error() == tun::QueueStatus::Full ? -2 : -3;
}

int poll_code(const Result<std::size_t, tun::QueueStatus>& polled, std::size_t cap, std::size_t* out_len) {
  // out_len is written only when a length came back; a length exactly equal to cap fits and gives
  // 0.
  if (!polled) return polled.error() == tun::QueueStatus::Empty ? 1 : -3;
  *out_len = *polled;
  return *polled > cap ? -2 : 0;
}

}  // namespace quorb::ffi
