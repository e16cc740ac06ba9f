#pragma once
// QuorbMobileService: the object behind the mobile-service handle. It holds
// the built configuration and its nodes, the selected outbound, the state,
// the two runtime slots (local proxy, packet runtime), the statistics and
// the event and log rings; the exports of src/ffi drive it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/named_runtime.h"
#include "base/result.h"
#include "config/built_config.h"
#include "config/quorb_error.h"
#include "connector/outbound_factory.h"
#include "policy/rules.h"
#include "proxy/local_proxy.h"
#include "service/event_sink.h"
#include "service/node_outbound.h"
#include "service/poison_mutex.h"
#include "service/rings.h"
#include "telemetry/stats_collector.h"
#include "tun/engine.h"
#include "tun/packet_queues.h"

namespace quorb::service {

using config::QuorbError;

enum class MobileServiceState : std::uint8_t {
  Created = 0,
  Starting = 1,
  Running = 2,
  SwitchingNode = 3,
  SwitchingMode = 4,
  Stopping = 5,
  Stopped = 6,
  Failed = 7,
};

// "created", "starting", ... (status event and export).
std::string_view json_name(MobileServiceState s);
// "Created", "Starting", ... (the operation-in-progress message).
std::string_view display_name(MobileServiceState s);

// The process-wide runtime "quorb-mobile-rt" (2 workers), built on first
// use; never shut down. A build failure is "failed to create quorb mobile
// runtime" (and is tried again by the next call).
Result<NamedRuntime*, QuorbError> mobile_runtime();

// The CoilPath ingress as the local-proxy slot keeps it (with its event
// pump); CoilPathIngressRuntime (coilpath_part.h) is the real one.
class CoilPathIngressPart {
 public:
  virtual ~CoilPathIngressPart() = default;
  // Stops the accept loop, the carrier and every connection task, and the pump.
  virtual void abort_all() = 0;
  // The bound listener's port on 127.0.0.1.
  virtual std::uint16_t port() const = 0;
  // Adds the "mobile.coilpath.*" counters and gauges of the statistics export.
  virtual void add_stats(telemetry::StatsSnapshot& into) const = 0;
  // Starts the event pump on sink (once the local proxy runs, or on a hot update).
  virtual void start_pump(std::shared_ptr<MobileEventSink> /*sink*/) {}
};

class QuorbMobileService;

// Seams of the CoilPath node: the ingress start and the datagram factory.
// The service fills an unset one with default_coilpath_hooks()'s (coilpath_part.h).
struct CoilPathHooks {
  std::function<Result<std::shared_ptr<CoilPathIngressPart>, QuorbError>(
      QuorbMobileService& service, const config::QuorbMobileNodeConfig& node, const MobileOutboundConfig& outbound)>
      start_ingress;
  std::function<Result<std::optional<tun::CoilPathDatagramFactory>, QuorbError>(
      const config::QuorbMobileNodeConfig& node, const MobileOutboundConfig& outbound, std::string_view source)>
      datagram_factory;
};

// What the service can be given besides its configuration (tests replace
// the clock, the local proxy's bind and the waits between its attempts).
struct ServiceOptions {
  const Clock* clock = &SystemClock::instance();
  // One start attempt of the local proxy; by default LocalProxy::start on
  // the mobile runtime, blocking.
  std::function<Result<std::uint16_t, proxy::LocalProxyError>(proxy::LocalProxy&)> bind_local_proxy;
  std::function<void(std::chrono::milliseconds)> sleep;
  CoilPathHooks coilpath;
};

struct LocalProxySlot {
  std::unique_ptr<proxy::LocalProxy> proxy;
  std::shared_ptr<CoilPathIngressPart> coilpath;
  std::uint16_t port = 0;
};

struct PacketRuntime {
  std::unique_ptr<tun::TunProxyEngine> engine;
  // Both present for queued I/O, both absent for descriptor I/O.
  std::optional<tun::PacketSender> feed;
  std::optional<tun::PacketReceiver> response;
};

struct OutboundSwitchRecord {
  std::string reason;
  std::string strategy;
  std::string previous;
  std::string current;
  std::uint64_t at_ms = 0;
  std::uint64_t closed_tcp_sessions = 0;
  std::uint64_t closed_udp_sessions = 0;
  std::uint64_t closed_nat_entries = 0;
  std::uint64_t udp_bridge_sessions = 0;
};

struct LocalProxyStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> listen_addr;
};

struct PacketRuntimeStatus {
  bool running = false;
  std::string selected_outbound;
  std::string io_mode;
  std::optional<std::string> last_outbound_switch_reason;
  std::optional<std::string> last_outbound_switch_strategy;
  std::optional<std::string> last_outbound_switch_previous;
  std::optional<std::string> last_outbound_switch_current;
  std::optional<std::uint64_t> last_outbound_switch_at_ms;
  std::uint64_t last_outbound_switch_closed_tcp_sessions = 0;
  std::uint64_t last_outbound_switch_closed_udp_sessions = 0;
  std::uint64_t last_outbound_switch_closed_nat_entries = 0;
  std::uint64_t last_outbound_switch_udp_bridge_sessions = 0;
  std::uint64_t queued_packets = 0;
  std::uint64_t queued_responses = 0;
  std::uint64_t packet_queue_capacity = 0;
  std::uint64_t response_queue_capacity = 0;
  std::uint16_t mtu = 0;
  bool local_proxy_running = false;
  std::optional<std::uint16_t> local_proxy_port;
  std::uint64_t udp_bridge_idle_ttl_ms = 0;
  std::uint64_t udp_session_timeout_ms = 0;
  std::uint64_t max_udp_bridge_sessions = 0;
  std::uint64_t active_tcp_flows = 0;
  std::uint64_t active_udp_flows = 0;
  std::uint64_t active_nat_entries = 0;
  std::uint64_t active_udp_bridge_sessions = 0;
  std::uint64_t adaptive_quic_degraded_target_count = 0;
  std::uint64_t adaptive_quic_relay_health_target_count = 0;
};

// What the local proxy dials with and routes by.
struct LocalProxyConnectorPlan {
  proxy::ProxyUpstreamPtr upstream;
  policy::PolicyConfig policy;
  std::shared_ptr<CoilPathIngressPart> coilpath;
};

struct PacketConnector {
  std::string selected_outbound;
  connector::ProxyConnector connector;
  policy::PolicyConfig policy;
};

enum class HotUpdateStrategy : std::uint8_t { CloseExisting, PreserveExisting };
// "close_existing", "preserve_existing".
std::string_view strategy_name(HotUpdateStrategy s);

// Poll results besides a copied packet.
enum class PollOutcome : std::uint8_t { Copied, Empty, DroppedZeroCapacity };

class QuorbMobileService {
 public:
  // Create steps 3-10 from the built configuration's text. The error is the
  // last-error text of the create export.
  static Result<std::unique_ptr<QuorbMobileService>, std::string> create(std::string_view built_config_json,
                                                                        ServiceOptions options = {});
  static Result<std::unique_ptr<QuorbMobileService>, QuorbError> create(config::QuorbMobileBuiltConfig config,
                                                                       ServiceOptions options = {});
  // Destroy: stops both runtimes (failures ignored) without events.
  virtual ~QuorbMobileService();
  QuorbMobileService(const QuorbMobileService&) = delete;
  QuorbMobileService& operator=(const QuorbMobileService&) = delete;

  // ---- the control exports (each takes the operation lock) ----
  Result<void, QuorbError> start();
  Result<void, QuorbError> stop();
  // Descriptor start: the engine owns both descriptors from the call on
  // (closed here on every failure and when nothing is done).
  Result<void, QuorbError> start_with_utun_fds(int read_fd, int write_fd);

  // ---- packets (slot lock only) ----
  Result<void, QuorbError> feed_packet(ByteView packet);
  // Copied: *out_len = n. Empty: *out_len = 0. DroppedZeroCapacity: *out_len = n.
  Result<PollOutcome, QuorbError> poll_packet(std::uint8_t* buf, std::size_t cap, std::size_t* out_len);

  // ---- queries ----
  MobileServiceState state();
  LocalProxyStatus local_proxy_status();
  PacketRuntimeStatus packet_runtime_status();
  telemetry::StatsSnapshot stats_document();
  std::vector<MobileEvent> events() { return rings_->events_copy(); }
  std::vector<MobileLogEntry> logs() { return rings_->logs_copy(); }
  std::size_t active_rule_set_count();

  // ---- building blocks ----
  Result<PoisonMutex::Guard, QuorbError> lock_operation(std::string_view source);
  Result<void, QuorbError> set_state(MobileServiceState s);
  void fail(const QuorbError& error);
  void record_failure(const QuorbError& error);
  void push_event(std::string type, Payload payload) { rings_->push_event(std::move(type), std::move(payload)); }
  void push_log(std::string level, std::string message, Payload fields = {}) {
    rings_->push_log(std::move(level), std::move(message), std::move(fields));
  }
  std::shared_ptr<MobileEventSink> event_sink();

  Result<std::uint16_t, QuorbError> start_local_proxy();
  Result<LocalProxyConnectorPlan, QuorbError> local_proxy_connector();
  Result<PacketConnector, QuorbError> packet_connector(std::string_view source, std::optional<std::uint16_t> port);
  Result<std::optional<tun::CoilPathDatagramFactory>, QuorbError> coilpath_datagram_factory(std::string_view source);
  Result<std::unique_ptr<tun::TunProxyEngine>, QuorbError> build_packet_engine(std::string_view source,
                                                                               std::optional<std::uint16_t> port);
  Result<void, QuorbError> stop_local_proxy();
  Result<void, QuorbError> stop_packet_runtime();

  // Rebinding after an outbound switch: true when a local proxy was rebound.
  Result<bool, QuorbError> hot_update_local_proxy();
  Result<void, QuorbError> hot_update_packet_runtime(HotUpdateStrategy strategy);
  // The selected-outbound slot (the outbound switch writes it).
  Result<void, QuorbError> set_selected_outbound(std::string tag);

  const config::QuorbMobileBuiltConfig& config() const { return config_; }
  const std::vector<config::QuorbMobileNodeConfig>& nodes() const { return nodes_; }
  const std::shared_ptr<telemetry::SdkStats>& stats() const { return stats_; }
  const std::shared_ptr<ServiceRings>& rings() const { return rings_; }
  std::optional<QuorbError> last_error();
  std::uint64_t created_at_ms() const { return created_at_ms_; }

  // Test hooks: the locks as a failed holder leaves them.
  enum class LockName : std::uint8_t { Operation, State, SelectedOutbound, LocalProxy, PacketRuntime, Events, Logs, Sequence, LastError };
  void poison_for_test(LockName which);
  // Test hook: the running engine's connector (none without a packet runtime).
  std::shared_ptr<const connector::ProxyConnector> engine_connector_for_test();

 protected:
  QuorbMobileService(config::QuorbMobileBuiltConfig config, std::vector<config::QuorbMobileNodeConfig> nodes,
                     connector::OutboundClient client, ServiceOptions options);

 private:
  Result<void, QuorbError> start_runtimes();
  Result<std::optional<std::string>, QuorbError> selected_tag(std::string_view source);
  const config::QuorbMobileNodeConfig* find_node(std::string_view tag) const;
  policy::PolicyConfig configured_policy() const;
  std::optional<std::uint16_t> coilpath_bridge_port();
  Result<std::uint16_t, proxy::LocalProxyError> bind_once(proxy::LocalProxy& p);

  const config::QuorbMobileBuiltConfig config_;
  const std::vector<config::QuorbMobileNodeConfig> nodes_;
  ServiceOptions options_;
  const Clock& clock_;
  Guarded<std::string> selected_outbound_;
  Guarded<connector::OutboundClient> selected_client_;
  PoisonMutex operation_;
  Guarded<MobileServiceState> state_{MobileServiceState::Created};
  const std::uint64_t created_at_ms_;
  std::shared_ptr<telemetry::SdkStats> stats_ = std::make_shared<telemetry::SdkStats>();
  std::shared_ptr<ServiceRings> rings_;
  // Filled by the URL tests (a later issue); counted by the statistics.
  Guarded<std::map<std::string, std::string>> url_test_results_;
  Guarded<std::map<std::string, std::shared_ptr<connector::ProxyConnector>>> url_test_connectors_;
  Guarded<std::optional<LocalProxySlot>> local_proxy_;
  Guarded<std::optional<PacketRuntime>> packet_runtime_;
  Guarded<std::optional<std::string>> default_network_id_;
  Guarded<std::optional<OutboundSwitchRecord>> last_outbound_switch_;
};

policy::ProxyMode proxy_mode_of(config::QuorbProxyMode mode);
policy::RuleAction rule_action_of(config::QuorbRouteAction action);
// None on windows; otherwise "127.0.0.1:{port}".
std::optional<std::string> loopback_listen_addr(config::QuorbPlatform platform, std::uint16_t port);

}  // namespace quorb::service
