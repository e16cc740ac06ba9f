#pragma once
// The SOCKS5 UDP bridge: associations with the local proxy, one per target,
// that carry one datagram and its answer at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async_mutex.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "telemetry/stats_collector.h"
#include "tun/detail/sharded_map.h"

namespace quorb::tun {

struct UdpBridgeSession {
  boost::asio::ip::tcp::socket control;  // kept open, never read after the handshake
  boost::asio::ip::udp::socket socket;   // connected to the relay address
  boost::asio::ip::udp::endpoint relay;
  std::chrono::steady_clock::time_point last_used;
  std::uint64_t generation = 0;
};

struct UdpBridgeSlot {
  AsyncMutex mutex;
  std::optional<UdpBridgeSession> session;  // only under mutex
};

// The relay address of a UDP ASSOCIATE reply, or the failure after
// "SOCKS5 UDP associate failed: ". head is the 4-byte reply head; rest the
// address and port that follow it (6 or 18 bytes).
std::size_t socks5_associate_address_size(ByteView head);  // 0: refused (see the error)
Result<boost::asio::ip::udp::endpoint, std::string> parse_socks5_associate_reply(ByteView head, ByteView rest);

struct UdpBridgeSettings {
  std::string bridge_addr;
  std::chrono::nanoseconds idle_ttl{};
  std::uint64_t max_sessions = 0;
};

// What the statistics read from the cache (slots are only tried, never waited for).
struct UdpBridgeCacheFigures {
  std::uint64_t count = 0;
  std::uint64_t active = 0;      // lockable, with a session idle at most the ttl
  std::uint64_t busy = 0;        // locked by a relay
  std::int64_t max_idle_ms = -1;  // among lockable slots with a session
};

class UdpBridgeCache {
 public:
  explicit UdpBridgeCache(const Clock& clock = SystemClock::instance()) : clock_(clock) {}

  // "<host in ASCII lower case>:<port>".
  static std::string target_key(std::string_view host, std::uint16_t port);

  // One datagram to host:port through the key's association and its answer.
  // The caller sets the time limit.
  boost::asio::awaitable<Result<Bytes, std::string>> exchange(std::shared_ptr<const UdpBridgeSettings> settings,
                                                              std::string key,
                                                              std::string host, std::uint16_t port, Bytes payload,
                                                              std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                                              std::shared_ptr<telemetry::StatsCollector> stats);

  // Drops the slots not in use that hold no session or one idle longer than
  // ttl, then the longest-idle sessions beyond target.
  void reap_to_limit(std::chrono::nanoseconds ttl, std::uint64_t target, telemetry::StatsCollector* stats);
  UdpBridgeCacheFigures figures(std::chrono::nanoseconds idle_ttl);
  void clear() { slots_.clear(); }
  std::size_t size() const { return slots_.size(); }

 private:
  std::shared_ptr<UdpBridgeSlot> slot_for(const std::string& key);

  const Clock& clock_;
  detail::ShardedMap<std::string, std::shared_ptr<UdpBridgeSlot>> slots_;
};

}  // namespace quorb::tun
