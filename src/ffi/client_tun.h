#pragma once
// The client's TUN slot (a queued-mode engine with the app's queue ends)
// and the document that configures it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "base/bytes.h"
#include "json/record.h"
#include "tun/config.h"
#include "tun/queued_tun.h"

namespace quorb::ffi {

// The TUN start document; every member may be left off (also at the end of
// the array form).
struct TunCfg {
  std::uint16_t mtu = 1500;
  std::uint64_t connect_timeout_secs = 10;
  std::uint64_t max_tcp_sessions = 4096;
  std::uint64_t max_udp_sessions = 2048;
};

constexpr auto describe(json::Tag<TunCfg>) {
  namespace j = json;
  return j::record<TunCfg>("TunCfg", j::defaulted("mtu", &TunCfg::mtu),
                           j::defaulted("connect_timeout_secs", &TunCfg::connect_timeout_secs),
                           j::defaulted("max_tcp_sessions", &TunCfg::max_tcp_sessions),
                           j::defaulted("max_udp_sessions", &TunCfg::max_udp_sessions));
}

// The engine's default configuration with the document's four settings.
tun::TunProxyConfig tun_proxy_config(const TunCfg& cfg);
// Reads the document (object or array form, nothing after it); the failure
// is the reader's text with its line and column.
Result<tun::TunProxyConfig, std::string> read_tun_config(std::string_view text);

// The feed and poll codes of the app's queue ends: feed 0 queued, -2 full,
// -3 closed; poll 0 copied, 1 none waiting, -2 longer than cap (dropped,
// *out_len set), -3 closed.
int feed_code(const Result<void, tun::QueueStatus>& fed);
int poll_code(const Result<std::size_t, tun::QueueStatus>& polled, std::size_t cap, std::size_t* out_len);

// Feed, poll and is_running hold the slot shared (an app feeds and polls
// from two threads without waiting for each other; the queue ends lock
// themselves); start, stop, destroy and the pushes into the engine hold it
// exclusively.
struct ClientTunSlot {
  mutable std::shared_mutex mutex;
  std::optional<tun::QueuedTun> running;
  // A start is under way: a second start is refused, and a mode or rule-set
  // change meanwhile is noted and copied into the engine once it runs (the
  // start waits without the lock).
  bool starting = false;
  bool changed_while_starting = false;
};

}  // namespace quorb::ffi
