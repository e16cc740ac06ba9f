#pragma once
// TunProxyEngine: moves IP packets between the app (packet queues) or a TUN
// descriptor and the user-space TCP/IP stack, and relays every TCP
// connection and UDP datagram after screening and a route decision:
// directly, through the local proxy's SOCKS5 port or through the engine's
// ProxyConnector (UDP also as CoilPath datagrams); DNS queries are answered
// by the engine's DNS detour.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "connector/connector_cell.h"
#include "connector/proxy_connector.h"
#include "net/udp_exchange_error.h"
#include "netstack/net_stack.h"
#include "policy/engine.h"
#include "policy/geo.h"
#include "telemetry/listener_registry.h"
#include "telemetry/stats_collector.h"
#include "tun/config.h"
#include "tun/dns_detour.h"
#include "tun/fake_ip.h"
#include "tun/flow_table.h"
#include "tun/packet_queues.h"
#include "tun/screening.h"
#include "tun/detail/tcp_sessions.h"
#include "tun/tun_device.h"
#include "tun/udp_bridge.h"
#include "tun/udp_tables.h"

namespace quorb::tun {


// CoilPath datagrams: (target host, port, payload) to the answer payload or
// the exchange's error.
using CoilPathDatagramFactory = std::function<boost::asio::awaitable<net::UdpExchangeResult>(
    std::string host, std::uint16_t port, Bytes payload)>;

class DatagramFactorySlot {
 public:
  std::optional<CoilPathDatagramFactory> get() const {
    std::shared_lock lock(mutex_);
    return factory_;
  }
  void replace(std::optional<CoilPathDatagramFactory> f) {
    std::unique_lock lock(mutex_);
    factory_ = std::move(f);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<CoilPathDatagramFactory> factory_;
};

namespace detail {
struct RouteContext;
struct TcpPath;
struct DirectWriter;
struct UdpPath;
class UdpFlowTextTable;
}  // namespace detail
struct MaintenanceTables;

enum class HotUpdateStrategy : std::uint8_t { CloseExisting, PreserveExisting };

class TunProxyEngine {
 public:
  TunProxyEngine(TunProxyConfig config, connector::ProxyConnector connector, policy::PolicyConfig policy,
                 const Clock& clock = SystemClock::instance());
  ~TunProxyEngine();
  TunProxyEngine(const TunProxyEngine&) = delete;
  TunProxyEngine& operator=(const TunProxyEngine&) = delete;

  // Builder steps.
  TunProxyEngine& with_session_tables(std::uint64_t mapping_life_secs);
  TunProxyEngine& with_geo_tables(policy::GeoIpTable geoip, policy::GeoSiteTable geosite);
  TunProxyEngine& with_datagram_factory(CoilPathDatagramFactory factory);
  // Filled by the owner right after construction.
  void set_stats(std::shared_ptr<telemetry::StatsCollector> stats) { stats_ = std::move(stats); }
  void set_listeners(std::shared_ptr<telemetry::ListenerRegistry> listeners) { listeners_ = std::move(listeners); }

  // Queued mode. Spawns the engine's tasks on ex (a worker of the owner's
  // runtime) and returns without waiting.
  Result<void, TunError> start(const boost::asio::any_io_executor& ex, PacketReceiver feed, PacketSender response);
  // Descriptor mode: the engine owns both descriptors from here on (closed
  // here when start fails). A utun descriptor: utun frames.
  Result<void, TunError> start_with_utun_fd(const boost::asio::any_io_executor& ex, int read_fd, int write_fd);
  // A Linux TUN descriptor: raw packets, packet-info headers (told by the
  // first packet) or vnet headers with the offloads turned on (TCP
  // super-packets both ways). Anything but a TUN device is refused.
  Result<void, TunError> start_with_tun_fd(const boost::asio::any_io_executor& ex, int read_fd, int write_fd);
  // Signals every task and relay and empties the tables (failed targets stay).
  Result<void, TunError> stop();
  bool is_running() const { return running_ != nullptr; }

  // Controls, any thread, running or not.
  void apply_rule_set(policy::RuleSet set) { policy_->apply_rule_set(std::move(set)); }
  void set_proxy_mode(policy::ProxyMode mode) { policy_->set_mode(mode); }
  policy::RouteDecision decide(const policy::RouteQuery& query) const { return policy_->decide(query); }
  void request_udp_bridge_reset();

  // What the engine holds now (status and statistics).
  struct Figures {
    bool running = false;
    std::uint64_t tcp_flows = 0;
    std::uint64_t udp_flows = 0;
    std::uint64_t nat_entries = 0;
    std::uint64_t udp_bridge_sessions = 0;
    UdpBridgeCacheFigures udp_bridge;
    std::uint64_t udp_bridge_generation = 0;
    std::uint64_t quic_degraded_targets = 0;
    std::uint64_t quic_relay_health_targets = 0;
    std::uint64_t active_rule_sets = 0;
  };
  Figures figures() const;

  // What a drain emptied.
  struct Drained {
    std::uint64_t tcp_sessions = 0;
    std::uint64_t udp_sessions = 0;
    std::uint64_t nat_entries = 0;
    std::uint64_t udp_bridge_sessions = 0;
    std::uint64_t failed_targets = 0;
    std::uint64_t quic_degraded_targets = 0;
    std::uint64_t quic_relay_health_targets = 0;
  };
  // For an outbound switch: ends every proxied TCP relay and empties the
  // flow, NAT, failed-target, UDP bridge (counted as a reset) and QUIC
  // tables; the run goes on.
  Drained drain();

  // A new outbound while running or not: connector, policy (modes and rule
  // sets set at run time go) and datagram factory. PreserveExisting keeps
  // the flows and resets the UDP bridge cache; CloseExisting follows a drain().
  struct HotUpdate {
    connector::ProxyConnector connector;
    policy::PolicyConfig policy;
    std::optional<CoilPathDatagramFactory> datagram_factory;
    HotUpdateStrategy strategy = HotUpdateStrategy::CloseExisting;
  };
  void hot_update(HotUpdate update);

  const TunProxyConfig& config() const { return config_; }
  // The connector new flows take.
  connector::ConnectorPtr connector() const { return connector_->load(); }

 private:
  friend struct EngineTestAccess;
  enum class DrainFor : std::uint8_t { Switch, Stop };
  Drained drain_tables(DrainFor why);
  // The UDP bridge cache reset of stop, drain and the control above.
  void reset_udp_bridge_cache(bool count);
  // One maintenance pass, as the maintenance loop runs it.
  void run_maintenance_pass();

  // vnet_output: the stack's packets leave as vnet frames.
  Result<std::shared_ptr<netstack::NetStack>, TunError> begin_run(const boost::asio::any_io_executor& ex,
                                                                  bool vnet_output = false);
  Result<void, TunError> start_direct(const boost::asio::any_io_executor& ex, int read_fd, int write_fd,
                                      DirectFraming framing);
  void spawn_common_tasks(const boost::asio::any_io_executor& ex);
  std::shared_ptr<detail::UdpPath> make_udp_path() const;
  detail::RouteContext route_context() const;
  MaintenanceTables maintenance_tables() const;
  // Ends a direct ingress thread waiting in poll().
  void wake_ingress();
  // Waits, within a limit, until the ingress thread has let go of the run's
  // stack (it must not drop the last hold after the stack's runtime is gone)
  // and the write descriptor is closed (a stop returns with the descriptors
  // of the run closed), then sets the TUN's vnet settings back.
  void await_direct_io();

  const TunProxyConfig config_;
  const Clock& clock_;
  std::shared_ptr<connector::ConnectorCell> connector_;
  std::shared_ptr<NatTable> nat_table_;
  std::shared_ptr<policy::SharedPolicy> policy_;
  std::shared_ptr<FakeIpPool> fake_ip_pool_;
  std::shared_ptr<DnsDetour> dns_detour_;
  std::shared_ptr<const policy::GeoIpTable> geoip_;
  std::shared_ptr<const policy::GeoSiteTable> geosite_;
  std::shared_ptr<DatagramFactorySlot> datagram_factory_;
  std::shared_ptr<FailedTargetCache> failed_targets_;
  std::shared_ptr<detail::TcpSessionTable> tcp_sessions_;
  std::shared_ptr<UdpSessionTable> udp_sessions_;
  std::shared_ptr<detail::UdpFlowTextTable> udp_flow_texts_;  // the texts of the flows in udp_sessions_
  std::shared_ptr<UdpBridgeCache> udp_bridge_cache_;
  std::shared_ptr<std::atomic<std::uint64_t>> udp_bridge_generation_;
  std::shared_ptr<QuicDegradeTable> quic_degrade_;
  std::shared_ptr<QuicFailureTable> quic_failures_;
  std::shared_ptr<telemetry::StatsCollector> stats_;
  std::shared_ptr<telemetry::ListenerRegistry> listeners_;
  std::shared_ptr<StopSignal> running_;  // the stop watch of the current run
  std::shared_ptr<netstack::NetStack> stack_;
  int ingress_wake_ = -1;  // eventfd of the direct ingress thread
  std::future<void> ingress_done_;  // ready once that thread holds nothing of the run
  std::thread::id ingress_id_;
  std::future<void> writer_closed_;  // ready once the direct write descriptor is closed
  VnetRestore vnet_restore_;  // what the run changed on a Linux TUN with vnet headers
};

}  // namespace quorb::tun
