#pragma once
// What the engine's tasks share: the log, event helpers and the TCP path's
// handles and settings.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <spdlog/logger.h>

#include "base/async_mutex.h"
#include "base/stop_signal.h"
#include "connector/connector_cell.h"
#include "netstack/net_stack.h"
#include "policy/engine.h"
#include "policy/geo.h"
#include "policy/ip.h"
#include "telemetry/listener_registry.h"
#include "telemetry/stats_collector.h"
#include "tun/config.h"
#include "tun/detail/tcp_sessions.h"
#include "tun/packet_queues.h"
#include "tun/udp_tables.h"

namespace quorb::tun {
class DatagramFactorySlot;
class DnsDetour;
class FakeIpPool;
class FailedTargetCache;
class NatTable;
class UdpBridgeCache;
}  // namespace quorb::tun

namespace quorb::tun::detail {

inline constexpr const char* kTunLogTarget = "quorb_sdk::tun_proxy";
spdlog::logger& tun_log();

// Counting and events, each skipped without its collector or registry.
struct Reporting {
  std::shared_ptr<telemetry::StatsCollector> stats;
  std::shared_ptr<telemetry::ListenerRegistry> listeners;

  void incr(std::string_view name) const {
    if (stats) stats->incr(name);
  }
  // n at once, for a batch of packets.
  void add(std::string_view name, std::uint64_t n) const {
    if (stats && n) stats->add(name, n);
  }
  void emit(telemetry::SdkEvent event) const {
    if (listeners) listeners->dispatch(event);
  }
  void error(std::string source, std::string message) const;
  // A route decision before the policy was asked: empty policy fields.
  void plain_decision(std::string target, std::string action, std::string explanation) const;
};

// A route decision with the decision's policy fields.
telemetry::SdkEvent decision_event(std::string target, std::string action, std::string explanation,
                                   const policy::RouteDecision& decision, const std::string& default_action,
                                   const policy::RouteQuery& query);

// The decision for query under the policy's read lock; default_action gets
// the display text of the policy's default action.
policy::RouteDecision decide_route(const policy::SharedPolicy& policy, const policy::RouteQuery& query,
                                  std::string& default_action);

// "Proxy", "Direct", "Reject", DnsResolver("name"), Outbound("tag").
std::string rule_action_display(const policy::RuleAction& action);

// host:port; an IPv6 address stands without brackets.
std::string target_text(std::string_view host, std::uint16_t port);

struct TcpSettings {
  std::uint64_t max_tcp_sessions = 0;
  std::chrono::nanoseconds connect_timeout{};
  std::chrono::nanoseconds tcp_idle_timeout{};
  std::chrono::nanoseconds failed_target_cache_ttl{};
  std::optional<std::string> local_proxy_bridge_addr;
  bool block_private_dns = false;
  // The stack's keep-alive, also given to the sockets of direct targets.
  netstack::TcpKeepAlive keepalive;
};

// What both flow paths read to route a flow and to report it.
struct RouteContext {
  std::shared_ptr<connector::ConnectorCell> connector;
  std::shared_ptr<policy::SharedPolicy> policy;
  std::shared_ptr<FakeIpPool> fake_ip_pool;
  std::shared_ptr<const policy::GeoIpTable> geoip;
  std::shared_ptr<const policy::GeoSiteTable> geosite;
  Reporting report;
  std::shared_ptr<FailedTargetCache> failed_targets;
  std::shared_ptr<NatTable> nat_table;
  const Clock* clock = nullptr;
};

struct TcpPath : RouteContext {
  TcpSettings settings;
  std::shared_ptr<TcpSessionTable> tcp_sessions;
};

boost::asio::awaitable<void> run_tcp_accept_loop(std::shared_ptr<StopSignal> stop,
                                                 std::shared_ptr<netstack::NetStack> stack,
                                                 std::shared_ptr<TcpPath> path);

struct UdpSettings {
  std::uint64_t max_udp_sessions = 0;
  std::chrono::nanoseconds udp_pressure_idle{};
  std::optional<std::string> local_proxy_bridge_addr;
  std::chrono::nanoseconds connect_timeout{};
  std::chrono::nanoseconds failed_target_cache_ttl{};
  std::chrono::nanoseconds udp_bridge_idle_ttl{};
  std::uint64_t max_udp_bridge_sessions = 0;
  std::chrono::nanoseconds adaptive_quic_degrade_window{};
  std::uint32_t adaptive_quic_degrade_failure_threshold = 0;
  bool adaptive_quic_degrade_enabled = false;
  bool block_quic_udp = false;
  bool block_private_dns = false;
};

// Answers go into the stack one at a time.
struct AnswerWriter {
  std::shared_ptr<netstack::NetStack> stack;
  AsyncMutex mutex;
};

// Exchanges and relay tasks in flight, at most a limit; DNS exchanges may
// take a few more beyond it, so that other traffic never leaves DNS without
// one. Nobody waits for a slot: the UDP loop drops what finds none.
class TaskSlots {
 public:
  explicit TaskSlots(std::size_t limit)
      : limit_(limit == 0 ? 1 : limit), dns_limit_(limit_ + std::max<std::size_t>(1, limit_ / 8)) {}
  bool try_acquire(bool dns) {
    std::lock_guard lock(mutex_);
    if (busy_ >= (dns ? dns_limit_ : limit_)) return false;
    ++busy_;
    return true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    --busy_;
  }

 private:
  std::mutex mutex_;
  std::size_t busy_ = 0;
  const std::size_t limit_;
  const std::size_t dns_limit_;
};

struct UdpLanes;
class UdpFlowTextTable;

struct UdpPath : RouteContext {
  UdpSettings settings;
  std::shared_ptr<DatagramFactorySlot> datagram_factory;
  std::shared_ptr<DnsDetour> dns_detour;
  std::shared_ptr<UdpSessionTable> udp_sessions;
  std::shared_ptr<UdpFlowTextTable> flow_texts;  // the texts of the flows in udp_sessions
  std::shared_ptr<UdpBridgeCache> udp_bridge_cache;
  std::shared_ptr<std::atomic<std::uint64_t>> udp_bridge_generation;
  std::shared_ptr<QuicDegradeTable> quic_degrade;
  std::shared_ptr<QuicFailureTable> quic_failures;
  std::shared_ptr<AnswerWriter> writer;
  std::shared_ptr<TaskSlots> tasks;
  std::shared_ptr<UdpLanes> lanes;
};

boost::asio::awaitable<void> run_udp_loop(std::shared_ptr<StopSignal> stop, std::shared_ptr<netstack::NetStack> stack,
                                          std::shared_ptr<UdpPath> path);
// The lanes a path needs (its waiting exchanges, one lane per flow).
std::shared_ptr<UdpLanes> make_udp_lanes();

struct PacketPath {
  std::shared_ptr<netstack::NetStack> stack;
  Reporting report;
  bool block_quic_udp = false;
};

// The engine's tasks run on the worker of their run's stack (the executor
// the engine was started on): debug builds check it as each one starts.
inline boost::asio::awaitable<void> on_stack_worker([[maybe_unused]] std::shared_ptr<netstack::NetStack> stack,
                                                    boost::asio::awaitable<void> task) {
  assert(stack->on_worker());
  co_await std::move(task);
}

boost::asio::awaitable<void> run_stack_runner(std::shared_ptr<StopSignal> stop,
                                              std::shared_ptr<netstack::NetStack> stack);
// Spawned with co_spawn_stoppable: the stop ends its wait.
boost::asio::awaitable<void> run_queued_ingress(std::shared_ptr<StopSignal> stop, PacketReceiver feed,
                                                PacketSender response, std::shared_ptr<PacketPath> path);
boost::asio::awaitable<void> run_queued_egress(std::shared_ptr<StopSignal> stop, PacketSender response,
                                               std::shared_ptr<PacketPath> path);

// The checks of the ingress shared by both modes: the QUIC fast reject (its
// reply in out) and the pre-parser. False when the packet goes no further.
struct IngressVerdict {
  bool feed = false;
  std::optional<netstack::PreparseMark> preparsed;  // with feed: for the stack
  std::optional<Bytes> quic_reply;
};
IngressVerdict screen_ingress_packet(const PacketPath& path, ByteView packet);

// Longer limits count as none (a timer this far out never fires).
inline constexpr auto kNoLimit = std::chrono::hours(24 * 365 * 10);

inline std::chrono::nanoseconds bounded(std::chrono::nanoseconds d) { return std::min<std::chrono::nanoseconds>(d, kNoLimit); }

inline policy::IpAddress to_policy(const boost::asio::ip::address& a) {
  if (a.is_v4()) return policy::IpAddress::v4(a.to_v4().to_bytes());
  return policy::IpAddress::v6(a.to_v6().to_bytes());
}

}  // namespace quorb::tun::detail
