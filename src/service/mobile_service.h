#pragma once
// QuorbMobileService: the object behind the mobile-service handle. It holds
// the built configuration and its nodes, the selected outbound, the state,
// the two runtime slots (local proxy, packet runtime), the statistics and
// the event and log rings; the exports of src/ffi drive it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
#include "service/url_test.h"
#include "telemetry/stats_collector.h"
#include "tun/engine.h"
#include "tun/packet_queues.h"
#include "tun/queued_tun.h"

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
  // The bound listener's address (unbracketed) and port, as dialled.
  virtual std::string host() const = 0;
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
  std::optional<connector::ProxyConnector> upstream;
  policy::PolicyConfig policy;
  std::shared_ptr<CoilPathIngressPart> coilpath;
};

struct PacketConnector {
  std::string selected_outbound;
  connector::ProxyConnector connector;
  policy::PolicyConfig policy;
};

// One outbound group as the active-groups answer shows it.
struct ActiveGroupSnapshot {
  std::string tag;
  std::string selected_outbound;
  std::vector<std::string> available_outbounds;
  std::vector<config::QuorbOutboundInfo> outbounds;
};

// The members of a group that name nodes, in member order, each with its
// latest URL-test result.
std::vector<config::QuorbOutboundInfo> group_member_infos(const std::vector<std::string>& members,
                                                          const std::vector<config::QuorbMobileNodeConfig>& nodes,
                                                          std::string_view selected,
                                                          const std::map<std::string, UrlTestResult>& results);

// The tag of the successful result with the lowest latency (none counts as
// the largest), earliest on ties; none when nothing succeeded.
std::optional<std::string> auto_select_choice(const std::vector<UrlTestResult>& results);

struct UrlTestRun {
  std::vector<UrlTestResult> results;  // node order
  std::uint64_t tested_at_ms = 0;
};

// Test seams of the URL tests.
struct UrlTestHooks {
  // Runs at the start of each probe task (a throw ends the task abnormally).
  std::function<void(std::string_view tag)> task_started;
  // A PEM file the outbound HTTPS probe trusts instead of the built-in anchors.
  std::optional<std::string> extra_ca;
};

using tun::HotUpdateStrategy;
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
  // Destroy: stops both runtimes (failures ignored) without events, and
  // returns once the packet runtime's tasks have ended.
  virtual ~QuorbMobileService();
  QuorbMobileService(const QuorbMobileService&) = delete;
  QuorbMobileService& operator=(const QuorbMobileService&) = delete;

  // ---- the control exports (each takes the operation lock) ----
  Result<void, QuorbError> start();
  Result<void, QuorbError> stop();
  // Descriptor starts: the engine owns both descriptors from the call on
  // (closed here on every failure and when nothing is done). A macOS utun
  // descriptor (utun frames), or a Linux TUN (raw, packet-info or vnet
  // frames; anything else refused by the engine).
  enum class Descriptor { Utun, LinuxTun };
  Result<void, QuorbError> start_with_fds(Descriptor kind, tun::TunFds fds);
  Result<void, QuorbError> start_with_utun_fds(int read_fd, int write_fd) {
    return start_with_fds(Descriptor::Utun, tun::TunFds(read_fd, write_fd));
  }

  // ---- groups, selection and URL tests (selection.cpp, url_tests.cpp) ----
  std::vector<config::QuorbOutboundGroup> groups();
  std::vector<ActiveGroupSnapshot> active_groups();
  // The switch; blocks until the rebinding is done.
  Result<ActiveGroupSnapshot, QuorbError> select_outbound(std::string_view tag);
  // Every node, at most `concurrency` probes in flight; blocks. Fails only
  // on a runtime thread or when the URL-test runtime cannot be built.
  Result<UrlTestRun, QuorbError> url_test_all(std::optional<std::string> url, std::optional<std::uint64_t> timeout_ms,
                                              std::optional<std::uint64_t> concurrency);
  // One node (the selected one when tag is none); "control.unknown_outbound"
  // when no node has the tag.
  Result<UrlTestResult, QuorbError> url_test_one(std::optional<std::string> tag, std::optional<std::string> url,
                                                 std::optional<std::uint64_t> timeout_ms);
  Result<std::shared_ptr<connector::ProxyConnector>, QuorbError> url_test_connector(
      const config::QuorbMobileNodeConfig& node);
  void record_url_test_result(UrlTestResult result);
  void set_url_test_hooks_for_test(UrlTestHooks hooks) { url_test_hooks_ = std::move(hooks); }

  // ---- policy controls (policy_controls.cpp) ----
  // The mode word's ProxyMode, pushed to the running local proxy and packet
  // runtime.
  Result<policy::ProxyMode, QuorbError> set_proxy_mode(std::string_view word);
  // The applied set's id.
  Result<std::string, QuorbError> apply_rule_set(policy::RuleSet set);
  struct BridgeReset {
    bool accepted = false;
    bool running = false;
    std::string reason;
  };
  Result<BridgeReset, QuorbError> reset_udp_bridge_cache();
  policy::RouteDecision test_rule(std::string_view domain);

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
  Result<PacketConnector, QuorbError> packet_connector(std::string_view source);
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
  // True when no packet runtime is in the slot.
  Result<bool, QuorbError> packet_runtime_free();
  // Puts a started packet runtime in the slot (stopped when it cannot).
  Result<void, QuorbError> place_packet_runtime(tun::QueuedTun started);
  // The destroy's last step: drops the statistics and waits until no task
  // of the packet runtime holds them.
  void await_tasks_released();
  Result<std::optional<std::string>, QuorbError> selected_tag(std::string_view source);
  const config::QuorbMobileNodeConfig* find_node(std::string_view tag) const;
  policy::PolicyConfig configured_policy() const;
  // The ingress's bound address for the packet bridge; ("127.0.0.1", 0) without one.
  std::pair<std::string, std::uint16_t> coilpath_bridge_addr();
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
  // Packets fed and polled since the statistics last took them: counted
  // here, per packet, without the named counters' lock and look-up.
  alignas(64) std::atomic<std::uint64_t> packets_fed_{0};
  alignas(64) std::atomic<std::uint64_t> packets_polled_{0};
  std::shared_ptr<ServiceRings> rings_;
  Result<UrlTestOutcome, QuorbError> probe_one(const config::QuorbMobileNodeConfig& node, const std::string& url,
                                               std::chrono::milliseconds timeout);

  UrlTestHooks url_test_hooks_;
  Guarded<std::map<std::string, UrlTestResult>> url_test_results_;
  Guarded<std::map<std::string, std::shared_ptr<connector::ProxyConnector>>> url_test_connectors_;
  Guarded<std::optional<LocalProxySlot>> local_proxy_;
  // Queued or descriptor mode; the service's own counters and events wrap it.
  Guarded<std::optional<tun::QueuedTun>> packet_runtime_;
  Guarded<std::optional<std::string>> default_network_id_;
  Guarded<std::optional<OutboundSwitchRecord>> last_outbound_switch_;
};

policy::ProxyMode proxy_mode_of(config::QuorbProxyMode mode);
// "Global", "Rule", "Direct", "BypassLan", "BypassCn".
std::string_view proxy_mode_variant_name(policy::ProxyMode mode);
policy::RuleAction rule_action_of(config::QuorbRouteAction action);
// None on windows; otherwise "127.0.0.1:{port}".
std::optional<std::string> loopback_listen_addr(config::QuorbPlatform platform, std::uint16_t port);

}  // namespace quorb::service
