/*
 * Runs one selected outbound node behind two runtimes: a loopback local proxy, and a packet (TUN)
 * engine that is fed queued packets or given descriptors directly. Each runtime lives in a
 * poison-aware slot, and control calls go through one operation lock, so starts, stops and hot
 * updates never overlap. Status reads take the slots only briefly, because they may run on the
 * very worker a start or stop waits for. Calls run in the order create, then start or
 * start_with_fds, then feed/poll packets, hot updates and status or stats reads, then stop, then
 * destruction. Events, logs and the last error go to rings shared with every event sink.
 */
#include "service/mobile_service.h"


#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "config/sdk_error.h"
#include "json/reader.h"
#include "policy/geo.h"
#include "service/coilpath_part.h"
#include "telemetry/listener_registry.h"

namespace quorb::service {

namespace {

// Indexed by the MobileServiceState value in json_name, so the order must follow the enum's order;
// kDisplay is indexed the same way.
constexpr std::string_view kStates[] = {"created",  "starting", "running", "switching_node",
                                        "switching_mode", "stopping", "stopped", "failed"};
constexpr std::string_view kDisplay[] = {"Created",  "Starting", "Running", "SwitchingNode",
                                         "SwitchingMode", "Stopping", "Stopped", "Failed"};
// Indexed by the alternative index of the selected client's variant in stats_document, so the
// order must follow that variant's alternatives.
constexpr std::string_view kClientProtocols[] = {"shadowsocks", "trojan", "vless", "vmess", "anytls",
                                                 "socks5",      "http",   "zephel", "coilpath"};

QuorbError error(std::string_view code, std::string message, std::string_view source) {
  return QuorbError::new_owned(code, std::move(message), source);
}

QuorbError lock_poisoned(std::string message, std::string_view source) {
  return error("runtime.lock_poisoned", std::move(message), source);
}

// Both helpers share the "runtime.lock_poisoned" code and differ only in message and source.
QuorbError packet_slot_poisoned() { return lock_poisoned("packet runtime lock is poisoned", "mobile.packet_runtime"); }
QuorbError local_slot_poisoned() { return lock_poisoned("local proxy runtime lock is poisoned", "mobile.local_proxy"); }

bool is_coilpath(const MobileOutboundConfig& out) {
  return std::holds_alternative<connector::NodeProtocolConfig::CoilPath>(out.protocol.value);
}

std::string_view block_on_text(BlockOnError e) {
  return e == BlockOnError::RuntimeThread ? "blocking call from a library runtime thread is not allowed"
                                          : "internal task failed";
}

// A start error holds either a TUN error, whose own text is used, or a blocking-call failure,
// which is mapped to fixed text.
QuorbError packet_start_failed(const tun::QueuedTun::StartError& e) {
  const std::string text = std::holds_alternative<tun::TunError>(e)
                               ? std::get<tun::TunError>(e).to_string()
                               : std::string(block_on_text(std::get<BlockOnError>(e)));
  return error("packet.start_failed", text, "mobile.packet_runtime");
}

// A blocking control operation on one of the library's runtime threads
// could deadlock: refused before the operation lock, nothing changed.
std::optional<QuorbError> refused_on_runtime_thread(std::string_view source) {
  // Off a runtime thread there is nothing to refuse; the caller goes on to take the operation
  // lock.
  if (!NamedRuntime::on_runtime_thread()) return std::nullopt;
  return error("runtime.blocking_call", std::string(block_on_text(BlockOnError::RuntimeThread)), source);
}

}  // namespace

std::string_view json_name(MobileServiceState s) { return kStates[static_cast<std::size_t>(s)]; }
std::string_view display_name(MobileServiceState s) { return kDisplay[static_cast<std::size_t>(s)]; }

policy::ProxyMode proxy_mode_of(config::QuorbProxyMode mode) {
  using M = config::QuorbProxyMode;
  switch (mode) {
    case M::Global: return policy::ProxyMode::Global;
    case M::Direct: return policy::ProxyMode::Direct;
    case M::Rule: return policy::ProxyMode::Rule;
    case M::BypassLan: return policy::ProxyMode::BypassLan;
    case M::BypassCn: return policy::ProxyMode::BypassCn;
  }
  // Reached only for a value outside the listed enumerators; such a mode falls back to Global.
  return policy::ProxyMode::Global;
}

policy::RuleAction rule_action_of(config::QuorbRouteAction action) {
  switch (action) {
    case config::QuorbRouteAction::Proxy: return policy::RuleAction::proxy();
    case config::QuorbRouteAction::Direct: return policy::RuleAction::direct();
    case config::QuorbRouteAction::Reject: return policy::RuleAction::reject();
  }
  // An action outside the listed enumerators falls back to Direct.
  return policy::RuleAction::direct();
}

std::optional<std::string> loopback_listen_addr(config::QuorbPlatform platform, std::uint16_t port) {
  if (platform == config::QuorbPlatform::Windows) return std::nullopt;
  return fmt::format("127.0.0.1:{}", port);
}

// One process-wide runtime, built lazily under a mutex on first use and then shared by every
// service. If construction throws, the pointer stays null, so a later call tries again.
Result<NamedRuntime*, QuorbError> mobile_runtime() {
  static std::mutex mutex;
  static NamedRuntime* runtime = nullptr;  // never shut down
  std::lock_guard lock(mutex);
  if (!runtime) {
    try {
      runtime = new NamedRuntime("quorb-mobile-rt", 2);
    } catch (...) {
      return std::unexpected(error("runtime.create_failed", "failed to create quorb mobile runtime", "mobile.service"));
    }
  }
  return runtime;
}

// ---- creation and destruction ----

QuorbMobileService::QuorbMobileService(config::QuorbMobileBuiltConfig config,
                                       std::vector<config::QuorbMobileNodeConfig> nodes,
                                       connector::OutboundClient client, ServiceOptions options)
    : config_(std::move(config)),
      nodes_(std::move(nodes)),
      options_(std::move(options)),
      clock_(*options_.clock),
      selected_outbound_(config_.selected_outbound),
      selected_client_(std::move(client)),
      created_at_ms_(clock_.unix_millis()),
      rings_(std::make_shared<ServiceRings>(config_.diagnostics_options.event_ring_capacity, clock_)) {
  // Hooks the caller leaves unset are filled from the defaults, one by one; hooks the caller
  // supplied are kept.
  const auto defaults = default_coilpath_hooks();
  if (!options_.coilpath.start_ingress) options_.coilpath.start_ingress = defaults.start_ingress;
  if (!options_.coilpath.datagram_factory) options_.coilpath.datagram_factory = defaults.datagram_factory;
}

// Text entry point: parses the built config, then defers to the structured overload and flattens
// its error to the message alone.
Result<std::unique_ptr<QuorbMobileService>, std::string> QuorbMobileService::create(std::string_view text,
                                                                                    ServiceOptions options) {
  auto built = config::read_built_config(text);
  if (!built) return std::unexpected("invalid mobile built config JSON: " + built.error().to_string());
  auto service = create(std::move(*built), std::move(options));
  if (!service) return std::unexpected(service.error().message);
  return std::move(*service);
}

Result<std::unique_ptr<QuorbMobileService>, QuorbError> QuorbMobileService::create(
    config::QuorbMobileBuiltConfig config, ServiceOptions options) {
  // The runtime config is a JSON string inside the built config. Only its "nodes" member is read
  // here.
  auto runtime = json::parse_value(config.runtime_config_json);
  if (!runtime)
    return std::unexpected(error("config.invalid_runtime_config",
                                 "invalid built runtime config: " + runtime.error().to_string(), "mobile.service"));
  json::Value nodes_value;  // null unless an object with "nodes"
  if (runtime->is_object()) {
    if (auto it = runtime->find("nodes"); it != runtime->end()) nodes_value = *it;
  }
  // When the runtime value is not an object or has no "nodes", a null value is handed to the node
  // reader, which decides whether that is an error.
  auto nodes = config::read_node_list(nodes_value);
  if (!nodes)
    return std::unexpected(error("config.invalid_runtime_config",
                                 "invalid runtime nodes: " + nodes.error().to_string(), "mobile.service"));
  const config::QuorbMobileNodeConfig* node = nullptr;
  // The first node whose tag equals the built selected outbound is used; later duplicates of the
  // tag are ignored.
  for (const auto& n : *nodes) {
    if (n.tag == config.selected_outbound) {
      node = &n;
      break;
    }
  }
  if (!node)
    return std::unexpected(error("config.invalid_selected_outbound",
                                 "built selected outbound does not match any runtime node", "mobile.service"));
  auto outbound = to_outbound_config(*node);
  if (!outbound) return std::unexpected(outbound.error());
  // The client is built up front so that a bad selected node fails creation, not the first start.
  auto client = connector::OutboundClient::from_config(node->tag, *outbound);
  if (!client)
    return std::unexpected(
        error("protocol.create_failed", config::SdkError::protocol(client.error()).to_string(), "mobile.service"));
  // The constructor is called with new because create is the only route in. All nodes are kept so
  // that later outbound switches can find their tags.
  std::unique_ptr<QuorbMobileService> service(
      new QuorbMobileService(std::move(config), std::move(*nodes), std::move(*client), std::move(options)));
  service->push_log("info", "mobile service created");
  return service;
}

// Each runtime is taken out of its slot before it is stopped, so the slot is empty while the stop
// runs. Stop errors are ignored, and a poisoned slot is skipped, leaving its runtime to its own
// destructor.
QuorbMobileService::~QuorbMobileService() {
  {
    auto slot = packet_runtime_.lock();
    if (!slot.poisoned() && *slot) {
      auto taken = std::move(**slot);
      slot->reset();
      (void)taken.stop();
    }
  }
  {
    auto slot = local_proxy_.lock();
    if (!slot.poisoned() && *slot) {
      auto taken = std::move(**slot);
      slot->reset();
      (void)taken.proxy->stop();
      // The CoilPath ingress is aborted after the proxy stops, as in stop_local_proxy.
      if (taken.coilpath) taken.coilpath->abort_all();
    }
  }
  await_tasks_released();
}

void QuorbMobileService::await_tasks_released() {
  // The stopped packet runtime's tasks end on their workers a moment later
  // (a relay cancelled by the stop logs its end there), each holding the
  // statistics. The destroy returns once they let go, so that none of them
  // runs after it; within a limit, and never on a runtime thread (it may be
  // the one that has to run them). The local proxy's open connections
  // finish on their own, as after a stop.
  std::weak_ptr<telemetry::SdkStats> stats = std::exchange(stats_, nullptr);
  if (NamedRuntime::on_runtime_thread()) return;
  constexpr auto kLimit = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Back-off doubles from 100 µs and caps at 5 ms (100, 200, 400, 800, 1600, 3200, then 5000 µs),
  // bounded by the 2-second deadline.
  auto pause = std::chrono::microseconds(100);
  while (!stats.expired()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      default_log()->warn("mobile packet runtime tasks still running {} s after the service's destroy",
                          kLimit.count());
      // Past the limit the destroy only warns and returns; tasks still holding the statistics keep
      // them alive.
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  // What the last holder did before letting go is seen from here on.
  std::atomic_thread_fence(std::memory_order_acquire);
}

// ---- state, failures, rings ----

Result<PoisonMutex::Guard, QuorbError> QuorbMobileService::lock_operation(std::string_view source) {
  // Returns the guard itself, so the lock is held for as long as the caller keeps the result.
  auto guard = operation_.lock();
  if (guard.poisoned())
    return std::unexpected(
        error("runtime.operation_lock_poisoned", "mobile service operation lock is poisoned", source));
  return guard;
}

MobileServiceState QuorbMobileService::state() {
  auto s = state_.lock();
  // A poisoned state lock reads as Failed, so the start checks treat it like a failed service that
  // may be started again.
  return s.poisoned() ? MobileServiceState::Failed : *s;
}

Result<void, QuorbError> QuorbMobileService::set_state(MobileServiceState next) {
  {
    auto s = state_.lock();
    if (s.poisoned())
      return std::unexpected(lock_poisoned("mobile service state lock is poisoned", "mobile.service"));
    *s = next;
  }
  // The status event is pushed after the state lock is released, so event sinks never run under
  // it.
  push_event("status", {{"state", std::string(json_name(next))}});
  return {};
}

void QuorbMobileService::fail(const QuorbError& e) {
  {
    auto s = state_.lock();
    // With a poisoned state lock the state cannot change, but the failure is still recorded.
    if (!s.poisoned()) *s = MobileServiceState::Failed;
  }
  record_failure(e);
}

void QuorbMobileService::record_failure(const QuorbError& e) {
  // Only the newest error is kept; it is what last_error returns.
  rings_->replace_last_error(e);
  push_event("status", {{"state", "failed"}, {"code", e.code}, {"source", e.source}});
  push_log("warning", "mobile service operation failed",
           {{"code", e.code}, {"source", e.source}, {"message", e.message}});
}

std::optional<QuorbError> QuorbMobileService::last_error() {
  auto slot = rings_->last_error.lock();
  if (slot.poisoned()) return std::nullopt;
  return *slot;
}

std::shared_ptr<MobileEventSink> QuorbMobileService::event_sink() {
  // Each call makes a new sink, but every sink shares the same rings, so events from the proxy and
  // the engine land in one place.
  return std::make_shared<MobileEventSink>(config_.diagnostics_options, rings_);
}

void QuorbMobileService::poison_for_test(LockName which) {
  // Poisons a lock by throwing while its guard is held; the State case uses this path, the other
  // cases call poison() directly.
  auto poison_by_throw = [](auto& guarded) {
    try {
      auto access = guarded.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  switch (which) {
    case LockName::Operation: operation_.poison(); break;
    case LockName::State: poison_by_throw(state_); break;
    case LockName::SelectedOutbound: selected_outbound_.poison(); break;
    case LockName::LocalProxy: local_proxy_.poison(); break;
    case LockName::PacketRuntime: packet_runtime_.poison(); break;
    case LockName::Events: rings_->events.poison(); break;
    case LockName::Logs: rings_->logs.poison(); break;
    case LockName::Sequence: rings_->sequence.poison(); break;
    case LockName::LastError: rings_->last_error.poison(); break;
  }
}

// ---- the control exports ----

Result<void, QuorbError> QuorbMobileService::start() {
  if (auto e = refused_on_runtime_thread("mobile.service")) return std::unexpected(std::move(*e));
  auto op = lock_operation("mobile.service");
  if (!op) return std::unexpected(op.error());
  // The state is read under the operation lock, so it cannot move between this check and the move
  // to Starting.
  const auto s = state();
  if (s == MobileServiceState::Running)
    return std::unexpected(error("runtime.already_running", "mobile service is already running", "mobile.service"));
  // Only Created, Stopped and Failed may start; a transitional state means another operation's
  // state was left behind and is reported by its display name.
  if (s != MobileServiceState::Created && s != MobileServiceState::Stopped && s != MobileServiceState::Failed)
    return std::unexpected(error("runtime.operation_in_progress",
                                 fmt::format("mobile service operation is already in progress: {}", display_name(s)),
                                 "mobile.service"));
  if (auto r = set_state(MobileServiceState::Starting); !r) return r;
  // A partial start is undone: whatever runtime came up is stopped, the stop results are ignored,
  // and the service is marked Failed with the start error.
  if (auto r = start_runtimes(); !r) {
    (void)stop_packet_runtime();
    (void)stop_local_proxy();
    fail(r.error());
    return r;
  }
  if (auto r = set_state(MobileServiceState::Running); !r) return r;
  push_log("info", "mobile service started");
  return {};
}

Result<void, QuorbError> QuorbMobileService::start_runtimes() {
  const bool windows = config_.platform == config::QuorbPlatform::Windows;
  // Without TUN only the local proxy runs, and its port is not needed here.
  if (!config_.tun_options.enabled) {
    auto port = start_local_proxy();
    if (!port) return std::unexpected(port.error());
    return {};
  }
  // Off Windows the proxy starts before the packet runtime check, so it runs even when a packet
  // runtime already holds the slot.
  if (!windows) {
    auto port = start_local_proxy();
    if (!port) return std::unexpected(port.error());
  }
  auto free = packet_runtime_free();
  if (!free) return std::unexpected(free.error());
  // A packet runtime already in the slot counts as started; this is not an error.
  if (!*free) return {};
  std::optional<std::uint16_t> port;
  if (!windows) {
    // The slot was filled above, so this call returns the stored port without binding again; the
    // engine needs it for its bridge address.
    auto p = start_local_proxy();
    if (!p) return std::unexpected(p.error());
    port = *p;
  }
  auto engine = build_packet_engine("mobile.packet_runtime", port);
  if (!engine) return std::unexpected(engine.error());
  auto rt = mobile_runtime();
  if (!rt) return std::unexpected(rt.error());
  auto started = tun::QueuedTun::start(**rt, std::move(*engine));
  if (!started) return std::unexpected(packet_start_failed(started.error()));
  if (auto r = place_packet_runtime(std::move(*started)); !r) return r;
  auto tag = selected_tag("mobile.packet_runtime");
  // An empty tag or a failed tag read is reported as an empty selected outbound.
  push_event("packet_runtime", {{"state", "running"}, {"selected_outbound", tag && *tag ? **tag : ""}});
  push_log("info", "mobile packet runtime started");
  return {};
}

Result<void, QuorbError> QuorbMobileService::stop() {
  if (auto e = refused_on_runtime_thread("mobile.service")) return std::unexpected(std::move(*e));
  auto op = lock_operation("mobile.service");
  if (!op) return std::unexpected(op.error());
  // Stop is accepted from any state. The packet runtime goes first because its engine may bridge
  // through the local proxy.
  if (auto r = set_state(MobileServiceState::Stopping); !r) return r;
  if (auto r = stop_packet_runtime(); !r) {
    fail(r.error());
    return r;
  }
  if (auto r = stop_local_proxy(); !r) {
    fail(r.error());
    return r;
  }
  if (auto r = set_state(MobileServiceState::Stopped); !r) return r;
  push_log("info", "mobile service stopped");
  return {};
}

Result<void, QuorbError> QuorbMobileService::start_with_fds(Descriptor kind, tun::TunFds fds) {
  // fds closes both descriptors on every return that does not hand them on.
  if (auto e = refused_on_runtime_thread("mobile.packet_runtime")) return std::unexpected(std::move(*e));
  auto op = lock_operation("mobile.packet_runtime");
  if (!op) return std::unexpected(op.error());
  // A running packet runtime is replaced: it is stopped before the new descriptors are used.
  if (packet_runtime_status().running) {
    if (auto r = stop_packet_runtime(); !r) return r;
  }
  auto free = packet_runtime_free();
  if (!free) return std::unexpected(free.error());
  // A slot still filled here, whose engine does not report running, is left in place; the call
  // succeeds and the descriptors are not handed on.
  if (!*free) return {};
  std::optional<std::uint16_t> port;
  if (config_.platform != config::QuorbPlatform::Windows) {
    auto p = start_local_proxy();
    if (!p) return std::unexpected(p.error());
    port = *p;
  }
  auto engine = build_packet_engine("mobile.packet_runtime", port);
  if (!engine) return std::unexpected(engine.error());
  auto rt = mobile_runtime();
  if (!rt) return std::unexpected(rt.error());
  // Utun descriptors use utun framing; every other kind uses Linux TUN framing.
  const auto framing = kind == Descriptor::Utun ? tun::TunFraming::Utun : tun::TunFraming::LinuxTun;
  auto started = tun::QueuedTun::start_with_fds(**rt, std::move(*engine), framing, std::move(fds));
  if (!started) return std::unexpected(packet_start_failed(started.error()));
  if (auto r = place_packet_runtime(std::move(*started)); !r) return r;
  // stats_ must still be set, as before destruction, since it is dereferenced without a check.
  stats_->incr("mobile.tun.direct_io_runtime_started");
  auto tag = selected_tag("mobile.packet_runtime");
  push_event("packet_runtime",
             {{"state", "running"}, {"selected_outbound", tag && *tag ? **tag : ""}, {"io_mode", "direct"}});
  push_log("info", "mobile packet runtime started with direct fd I/O");
  return {};
}

// The packet runtime's slot is read, not held, while a runtime starts (the
// operation lock keeps other starts out): a status read on the worker that
// the start needs must not wait for it.
Result<bool, QuorbError> QuorbMobileService::packet_runtime_free() {
  auto slot = packet_runtime_.lock();
  if (slot.poisoned()) return std::unexpected(packet_slot_poisoned());
  return !*slot;
}

Result<void, QuorbError> QuorbMobileService::place_packet_runtime(tun::QueuedTun started) {
  // If the slot is poisoned, the just-started runtime is stopped, so none is left running without
  // an owner.
  auto slot = packet_runtime_.lock();
  if (slot.poisoned()) {
    (void)started.stop();
    return std::unexpected(packet_slot_poisoned());
  }
  *slot = std::move(started);
  return {};
}

// ---- the local proxy ----

Result<std::uint16_t, proxy::LocalProxyError> QuorbMobileService::bind_once(proxy::LocalProxy& p) {
  // A bind hook in the options replaces the real bind entirely.
  if (options_.bind_local_proxy) return options_.bind_local_proxy(p);
  auto rt = mobile_runtime();
  if (!rt) return std::unexpected(proxy::LocalProxyError::internal(rt.error().message));
  // The start future runs on the shared runtime and this thread blocks until it finishes; a
  // blocking failure becomes an internal proxy error.
  auto r = (*rt)->block_on(p.start());
  if (!r) return std::unexpected(proxy::LocalProxyError::internal(std::string(block_on_text(r.error()))));
  return std::move(*r);
}

Result<std::uint16_t, QuorbError> QuorbMobileService::start_local_proxy() {
  {
    auto slot = local_proxy_.lock();
    if (slot.poisoned()) return std::unexpected(local_slot_poisoned());
    // An existing proxy is reused, so repeated calls return the same port without binding again.
    if (*slot) return (*slot)->port;
  }
  // The slot stays free while the proxy binds (the operation lock keeps other
  // starts out): a status read on the worker the bind needs must not wait.
  auto plan = local_proxy_connector();
  if (!plan) return std::unexpected(plan.error());
  // Port 0 lets the system pick a free loopback port; the port actually bound is returned by the
  // bind.
  auto proxy = std::make_unique<proxy::LocalProxy>("127.0.0.1:0", *plan->upstream, plan->policy);
  proxy->with_event_sink(event_sink());
  // Four attempts, with waits of 0, 100, 300 and 500 ms before each, so about 900 ms in all before
  // giving up.
  static constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(100),
                                                         std::chrono::milliseconds(300),
                                                         std::chrono::milliseconds(500)};
  std::optional<std::uint16_t> port;
  std::optional<std::string> last_text;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const auto wait = kWaits[attempt - 1];
    if (wait.count() > 0) {
      if (options_.sleep) {
        options_.sleep(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
    auto r = bind_once(*proxy);
    if (r) {
      if (attempt > 1)
        push_event("mobile.local_proxy", {{"state", "start_retry_succeeded"}, {"attempt", std::to_string(attempt)}});
      port = *r;
      break;
    }
    const auto* io = r.error().io_error();
    // Only a bind failure whose I/O error is address-in-use is retried; any other error ends the
    // start at once.
    const bool in_use = r.error().kind() == proxy::LocalProxyError::Kind::BindFailed && io &&
                        io->kind() == IoErrorKind::AddrInUse;
    if (!in_use) {
      // The CoilPath ingress started for this plan is aborted on every failure path, so it never
      // outlives a proxy that did not come up.
      if (plan->coilpath) plan->coilpath->abort_all();
      return std::unexpected(error("local_proxy.start_failed", r.error().to_string(), "mobile.local_proxy"));
    }
    last_text = r.error().to_string();
    push_event("mobile.local_proxy",
               {{"state", "start_retry"}, {"attempt", std::to_string(attempt)}, {"error", *last_text}});
  }
  if (!port) {
    if (plan->coilpath) plan->coilpath->abort_all();
    return std::unexpected(error("local_proxy.start_failed", last_text.value_or("local proxy start failed"),
                                 "mobile.local_proxy")
                               .with_detail("retry_count", "3"));
  }
  auto slot = local_proxy_.lock();
  if (slot.poisoned()) {
    (void)proxy->stop();
    if (plan->coilpath) plan->coilpath->abort_all();
    return std::unexpected(local_slot_poisoned());
  }
  *slot = LocalProxySlot{std::move(proxy), plan->coilpath, *port};
  // The slot is released before the pump starts and the events go out, so a pump or sink reading
  // the status does not wait on it.
  slot.unlock();
  if (plan->coilpath) plan->coilpath->start_pump(event_sink());
  push_event("mobile.local_proxy", {{"state", "running"}, {"listen_addr", fmt::format("127.0.0.1:{}", *port)}});
  push_log("info", "mobile local proxy started", {{"port", std::to_string(*port)}});
  return *port;
}

Result<std::optional<std::string>, QuorbError> QuorbMobileService::selected_tag(std::string_view source) {
  auto s = selected_outbound_.lock();
  if (s.poisoned()) return std::unexpected(lock_poisoned("selected outbound lock is poisoned", source));
  // Always returns a tag, which may be empty; the optional only lets callers test it together with
  // the read.
  return std::optional<std::string>(*s);
}

const config::QuorbMobileNodeConfig* QuorbMobileService::find_node(std::string_view tag) const {
  // Linear scan; with duplicate tags the first node wins, as in create.
  for (const auto& n : nodes_)
    if (n.tag == tag) return &n;
  return nullptr;
}

// Built from the route plan and rule sets of the built config; policy changes made at run time are
// not in it.
policy::PolicyConfig QuorbMobileService::configured_policy() const {
  return policy::PolicyConfig{proxy_mode_of(config_.route_plan.proxy_mode), config_.rule_sets,
                              rule_action_of(config_.route_plan.default_action)};
}

Result<LocalProxyConnectorPlan, QuorbError> QuorbMobileService::local_proxy_connector() {
  auto tag = selected_tag("mobile.local_proxy");
  if (!tag) return std::unexpected(tag.error());
  const auto* node = find_node(**tag);
  if (!node)
    return std::unexpected(
        error("local_proxy.unknown_outbound", fmt::format("outbound '{}' does not exist", **tag), "mobile.local_proxy"));
  auto out = to_outbound_config(*node);
  if (!out) return std::unexpected(out.error());
  LocalProxyConnectorPlan plan;
  plan.policy = configured_policy();
  // Non-CoilPath nodes get a direct proxy connector and no ingress.
  if (!is_coilpath(*out)) {
    auto c = connector::proxy_connector_from_node_config(node->tag, *out);
    if (!c)
      return std::unexpected(error("local_proxy.connector_create_failed",
                                   config::SdkError::protocol(c.error()).to_string(), "mobile.local_proxy"));
    plan.upstream = std::move(*c);
    return plan;
  }
  // CoilPath: the proxy dials the local ingress with the node's target meta.
  if (!options_.coilpath.start_ingress)
    return std::unexpected(error("local_proxy.coilpath_start_failed", "CoilPath ingress is not available",
                                 "mobile.local_proxy"));
  // The ingress is started here, before the proxy exists; callers must abort it if the plan is not
  // used.
  auto ingress = options_.coilpath.start_ingress(*this, *node, *out);
  if (!ingress) return std::unexpected(ingress.error());
  // The upstream is the ingress's own host and port, and the raw TCP target carries the CoilPath
  // target meta as bytes.
  const auto& meta = std::get<connector::NodeProtocolConfig::CoilPath>(out->protocol.value).target_meta;
  connector::ProxyConnector c(fmt::format("{}-coilpath-local", node->tag),
                              connector::ProxyConnectorConfig{(*ingress)->host(),
                                                              connector::RawTcpTarget{Bytes(meta.begin(), meta.end())},
                                                              (*ingress)->port()});
  plan.upstream = std::move(c);
  plan.coilpath = std::move(*ingress);
  return plan;
}

Result<void, QuorbError> QuorbMobileService::stop_local_proxy() {
  auto slot = local_proxy_.lock();
  if (slot.poisoned()) return std::unexpected(local_slot_poisoned());
  if (!*slot) return {};
  auto taken = std::move(**slot);
  slot->reset();
  // The wait for the listener is outside the lock: the worker that closes it
  // may be reading the slot (a socket protector asking for the status).
  slot.unlock();
  // The slot is already empty, so a failed stop still leaves no proxy registered, and the ingress
  // is aborted either way.
  if (auto r = taken.proxy->stop(); !r) {
    if (taken.coilpath) taken.coilpath->abort_all();
    return std::unexpected(error("local_proxy.stop_failed", r.error().to_string(), "mobile.local_proxy"));
  }
  if (taken.coilpath) taken.coilpath->abort_all();
  push_event("mobile.local_proxy", {{"state", "stopped"}});
  push_log("info", "mobile local proxy stopped");
  return {};
}

// ---- the packet runtime ----

std::pair<std::string, std::uint16_t> QuorbMobileService::coilpath_bridge_addr() {
  // Port 0 means no bridge. It is returned on Windows, when no proxy runs, when the proxy has no
  // ingress, or when the slot is poisoned.
  std::pair<std::string, std::uint16_t> none{"127.0.0.1", 0};
  if (config_.platform == config::QuorbPlatform::Windows) return none;
  auto slot = local_proxy_.lock();
  if (slot.poisoned() || !*slot || !(*slot)->coilpath) return none;
  return {(*slot)->coilpath->host(), (*slot)->coilpath->port()};
}

Result<PacketConnector, QuorbError> QuorbMobileService::packet_connector(std::string_view source) {
  auto tag = selected_tag(source);
  if (!tag) return std::unexpected(tag.error());
  const auto* node = find_node(**tag);
  if (!node)
    return std::unexpected(
        error("packet.unknown_outbound", fmt::format("selected outbound '{}' does not exist", **tag), source));
  auto out = to_outbound_config(*node);
  if (!out) return std::unexpected(out.error());
  // Non-CoilPath nodes connect directly with the node's own connector.
  if (!is_coilpath(*out)) {
    auto c = connector::proxy_connector_from_node_config(node->tag, *out);
    if (!c)
      return std::unexpected(
          error("packet.connector_create_failed", config::SdkError::protocol(c.error()).to_string(), source));
    return PacketConnector{**tag, std::move(*c), configured_policy()};
  }
  // CoilPath: a raw-target connector to the ingress's listener (port 0 without one).
  const auto meta = node->coilpath_target_meta.value_or("");
  auto [host, port] = coilpath_bridge_addr();
  connector::ProxyConnector c(
      fmt::format("{}-coilpath-packet-tcp-bridge", node->tag),
      connector::ProxyConnectorConfig{std::move(host), connector::RawTcpTarget{Bytes(meta.begin(), meta.end())}, port});
  return PacketConnector{**tag, std::move(c), configured_policy()};
}

Result<std::optional<tun::CoilPathDatagramFactory>, QuorbError> QuorbMobileService::coilpath_datagram_factory(
    std::string_view source) {
  auto tag = selected_tag(source);
  if (!tag) return std::unexpected(tag.error());
  const auto* node = find_node(**tag);
  if (!node)
    return std::unexpected(
        error("packet.unknown_outbound", fmt::format("selected outbound '{}' does not exist", **tag), source));
  auto out = to_outbound_config(*node);
  if (!out) return std::unexpected(out.error());
  // A non-CoilPath node yields an empty optional, so the engine gets no datagram factory.
  if (!is_coilpath(*out)) return std::optional<tun::CoilPathDatagramFactory>();
  if (!options_.coilpath.datagram_factory)
    return std::unexpected(
        error("packet.coilpath_datagram_factory_missing", "missing CoilPath datagram relay factory", source));
  return options_.coilpath.datagram_factory(*node, *out, source);
}

Result<std::unique_ptr<tun::TunProxyEngine>, QuorbError> QuorbMobileService::build_packet_engine(
    std::string_view source, std::optional<std::uint16_t> port) {
  auto pc = packet_connector(source);
  if (!pc) return std::unexpected(pc.error());
  const auto& dns = config_.dns_plan;
  const auto& t = config_.transport_options;
  tun::TunProxyConfig cfg;
  cfg.mtu = config_.tun_options.mtu;
  cfg.dns.dns_upstreams = dns.servers;
  cfg.dns.dns_upstream_timeout_ms = dns.upstream_timeout_ms;
  cfg.dns.dns_upstream_mode = tun::dns_upstream_mode_from(dns.upstream_mode);
  // One TTL in seconds drives the DNS cache, the answer TTL (narrowed to 32 bits) and the session
  // tables.
  const std::uint64_t ttl_secs = tun::setting_secs(dns.cache_ttl_secs);
  cfg.dns.dns_cache_ttl_secs = ttl_secs;
  cfg.dns.dns_cache_max_entries = dns.cache_max_entries;
  cfg.dns.dns_cache_enabled = dns.cache_enabled;
  cfg.dns.answer_ttl_secs = static_cast<std::uint32_t>(ttl_secs);
  // No port, as on Windows, means no bridge address; loopback_listen_addr also yields none on
  // Windows.
  cfg.local_proxy_bridge_addr = port ? loopback_listen_addr(config_.platform, *port) : std::nullopt;
  cfg.connect_timeout = tun::duration_from_ms(t.connect_timeout_ms);
  cfg.failed_target_cache_ttl = tun::duration_from_ms(t.failed_target_cache_ttl_ms);
  cfg.udp_bridge_idle_ttl = tun::duration_from_ms(t.udp_bridge_idle_ttl_ms);
  cfg.tcp_idle_timeout = tun::duration_from_ms(t.tcp_idle_timeout_ms);
  cfg.udp_session_timeout = tun::duration_from_ms(t.udp_session_timeout_ms);
  cfg.max_udp_bridge_sessions = t.max_udp_bridge_sessions;
  cfg.adaptive_quic_degrade_failure_threshold = t.adaptive_quic_degrade_failure_threshold;
  cfg.adaptive_quic_degrade_enabled = t.adaptive_quic_degrade_enabled;
  cfg.block_quic_udp = t.block_quic_udp;
  cfg.block_private_dns = t.block_private_dns;
  auto registry = std::make_shared<telemetry::ListenerRegistry>();
  registry->add(event_sink());
  auto engine = std::make_unique<tun::TunProxyEngine>(std::move(cfg), std::move(pc->connector), std::move(pc->policy));
  // Session tables get at least 1, so a zero TTL setting does not give zero-length tables.
  engine->with_session_tables(std::max<std::uint64_t>(1, ttl_secs));
  // Only the first part of the compiled GeoIP result is passed on.
  engine->with_geo_tables(policy::compile_geoip_entries(config_.geoip_entries).first,
                          policy::compile_geosite_entries(config_.geosite_entries));
  // The engine shares the service's statistics; this is the reference await_tasks_released waits
  // on.
  engine->set_stats(stats_);
  engine->set_listeners(std::move(registry));
  auto factory = coilpath_datagram_factory(source);
  if (!factory) return std::unexpected(factory.error());
  if (*factory) engine->with_datagram_factory(std::move(**factory));
  return engine;
}

Result<void, QuorbError> QuorbMobileService::stop_packet_runtime() {
  auto slot = packet_runtime_.lock();
  if (slot.poisoned()) return std::unexpected(packet_slot_poisoned());
  if (!*slot) return {};
  // The runtime is moved out and the slot released before the stop waits, so status reads from the
  // workers being stopped do not block.
  auto taken = std::move(**slot);
  slot->reset();
  slot.unlock();
  if (auto r = taken.stop(); !r)
    return std::unexpected(error("packet.stop_failed", r.error().to_string(), "mobile.packet_runtime"));
  push_event("packet_runtime", {{"state", "stopped"}});
  push_log("info", "mobile packet runtime stopped");
  return {};
}

// ---- hot updates ----

std::string_view strategy_name(HotUpdateStrategy s) {
  return s == HotUpdateStrategy::CloseExisting ? "close_existing" : "preserve_existing";
}

// The new tag is not checked against the node list; an unknown tag fails later, when a connector
// is built.
Result<void, QuorbError> QuorbMobileService::set_selected_outbound(std::string tag) {
  auto slot = selected_outbound_.lock();
  if (slot.poisoned()) return std::unexpected(lock_poisoned("selected outbound lock is poisoned", "mobile.service"));
  *slot = std::move(tag);
  return {};
}

Result<bool, QuorbError> QuorbMobileService::hot_update_local_proxy() {
  // The plan, and with CoilPath a new ingress and pump, are built before the slot is locked; each
  // failure below aborts that ingress.
  auto plan = local_proxy_connector();
  if (!plan) return std::unexpected(plan.error());
  if (plan->coilpath) plan->coilpath->start_pump(event_sink());
  auto slot = local_proxy_.lock();
  if (slot.poisoned()) {
    if (plan->coilpath) plan->coilpath->abort_all();
    return std::unexpected(local_slot_poisoned());
  }
  if (!*slot) {
    if (plan->coilpath) plan->coilpath->abort_all();
    // False tells the caller no local proxy was running to update.
    return false;
  }
  auto& lp = **slot;
  // Only the connector and the proxy mode are replaced; listeners, port and rule sets stay as they
  // were.
  lp.proxy->replace_connector(*plan->upstream);
  lp.proxy->policy().set_mode(proxy_mode_of(config_.route_plan.proxy_mode));
  // The previous ingress is aborted before the new one takes its place in the slot.
  if (lp.coilpath) lp.coilpath->abort_all();
  lp.coilpath = plan->coilpath;
  stats_->incr("outbound_switch.local_proxy_hot_update");
  const auto port = lp.port;
  slot.unlock();
  push_event("mobile.local_proxy", {{"state", "hot_updated"}, {"listen_addr", fmt::format("127.0.0.1:{}", port)}});
  return true;
}

Result<void, QuorbError> QuorbMobileService::hot_update_packet_runtime(HotUpdateStrategy strategy) {
  // Unlike a start, the slot stays locked while the connector and factory are built, so the
  // runtime cannot be stopped midway.
  auto slot = packet_runtime_.lock();
  if (slot.poisoned()) return std::unexpected(packet_slot_poisoned());
  // With no packet runtime there is nothing to update, and the call succeeds.
  if (!*slot) return {};
  auto pc = packet_connector("mobile.packet_runtime");
  if (!pc) return std::unexpected(pc.error());
  auto factory = coilpath_datagram_factory("mobile.packet_runtime");
  if (!factory) return std::unexpected(factory.error());
  auto& rt = **slot;
  // The configured policy again: modes and rule sets set at run time go.
  rt.engine().hot_update({std::move(pc->connector), std::move(pc->policy), std::move(*factory), strategy});
  stats_->incr("outbound_switch.packet_runtime_hot_update");
  const std::string io_mode = rt.queued() ? "queued" : "direct";
  slot.unlock();
  push_event("packet_runtime", {{"state", "hot_updated"},
                                {"selected_outbound", pc->selected_outbound},
                                {"io_mode", io_mode},
                                {"strategy", std::string(strategy_name(strategy))}});
  return {};
}

std::shared_ptr<const connector::ProxyConnector> QuorbMobileService::engine_connector_for_test() {
  auto slot = packet_runtime_.lock();
  if (slot.poisoned() || !*slot) return nullptr;
  return (*slot)->engine().connector();
}

// ---- packets ----

namespace {

template <class Access>
std::optional<QuorbError> queue_slot_error(Access& slot) {
  if (slot.poisoned()) return packet_slot_poisoned();
  if (!*slot)
    return QuorbError::new_owned("packet.not_running", "mobile packet runtime is not running", "mobile.packet_runtime");
  if (!(*slot)->queued())
    return QuorbError::new_owned("packet.direct_io", "mobile packet runtime is using direct fd I/O",
                                 "mobile.packet_runtime");
  return std::nullopt;
}

}  // namespace

Result<void, QuorbError> QuorbMobileService::feed_packet(ByteView packet) {
  // A shared lock lets feeds and polls run together while still keeping out stops and hot updates,
  // which take the slot exclusively.
  auto slot = packet_runtime_.lock_shared();  // feed and poll do not wait for each other
  if (auto e = queue_slot_error(slot)) return std::unexpected(std::move(*e));
  auto r = (*slot)->feed(packet);
  slot.unlock();
  if (!r) {
    // A full queue counts as a dropped read as well; any other failure means the queue is closed.
    if (r.error() == tun::QueueStatus::Full) {
      stats_->incr("packet.queue_full");
      stats_->incr("mobile.tun.read_dropped");
      return std::unexpected(error("packet.queue_full", "failed to enqueue packet", "mobile.packet_runtime"));
    }
    stats_->incr("packet.queue_closed");
    return std::unexpected(error("packet.queue_closed", "failed to enqueue packet", "mobile.packet_runtime"));
  }
  stats_->add_bytes_up(packet.size());
  // Counted in a relaxed atomic and folded into the statistics only when stats_document is read.
  packets_fed_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

Result<PollOutcome, QuorbError> QuorbMobileService::poll_packet(std::uint8_t* buf, std::size_t cap,
                                                                std::size_t* out_len) {
  auto slot = packet_runtime_.lock_shared();
  if (auto e = queue_slot_error(slot)) return std::unexpected(std::move(*e));
  // A packet longer than cap is taken and dropped (cap 0: dropped and counted).
  auto r = (*slot)->poll(std::span<std::uint8_t>(buf, cap));
  slot.unlock();
  if (!r) {
    if (r.error() == tun::QueueStatus::Empty) {
      *out_len = 0;
      return PollOutcome::Empty;
    }
    return std::unexpected(error("packet.queue_closed", "packet response queue is closed", "mobile.packet_runtime"));
  }
  const std::size_t n = *r;
  // With cap 1500 and a 1600-byte packet the call fails with both lengths as details, and out_len
  // is left unset.
  if (cap > 0 && cap < n)
    return std::unexpected(error("packet.buffer_too_small", "response packet is larger than max_len",
                                 "mobile.packet_runtime")
                               .with_detail("packet_len", std::to_string(n))
                               .with_detail("max_len", std::to_string(cap)));
  stats_->add_bytes_down(n);
  packets_polled_.fetch_add(1, std::memory_order_relaxed);
  *out_len = n;
  // With cap 0 a 60-byte packet gives out_len 60 and DroppedZeroCapacity, and its bytes still
  // count as down traffic; a 0-byte packet with cap 0 gives Copied.
  if (cap == 0 && n > 0) return PollOutcome::DroppedZeroCapacity;
  return PollOutcome::Copied;
}

// ---- status records ----

LocalProxyStatus QuorbMobileService::local_proxy_status() {
  auto slot = local_proxy_.lock();
  // A poisoned or empty slot gives a default record, so status reads never fail.
  if (slot.poisoned() || !*slot) return {};
  const auto port = (*slot)->port;
  return LocalProxyStatus{(*slot)->proxy->running(), port, fmt::format("127.0.0.1:{}", port)};
}

PacketRuntimeStatus QuorbMobileService::packet_runtime_status() {
  PacketRuntimeStatus s;
  {
    auto tag = selected_outbound_.lock();
    // A poisoned tag lock falls back to the tag from the built config.
    s.selected_outbound = tag.poisoned() ? config_.selected_outbound : *tag;
  }
  {
    auto rec = last_outbound_switch_.lock();
    // The switch fields are filled only once a switch has been recorded.
    if (!rec.poisoned() && *rec) {
      const auto& r = **rec;
      s.last_outbound_switch_reason = r.reason;
      s.last_outbound_switch_strategy = r.strategy;
      s.last_outbound_switch_previous = r.previous;
      s.last_outbound_switch_current = r.current;
      s.last_outbound_switch_at_ms = r.at_ms;
      s.last_outbound_switch_closed_tcp_sessions = r.closed_tcp_sessions;
      s.last_outbound_switch_closed_udp_sessions = r.closed_udp_sessions;
      s.last_outbound_switch_closed_nat_entries = r.closed_nat_entries;
      s.last_outbound_switch_udp_bridge_sessions = r.udp_bridge_sessions;
    }
  }
  {
    auto slot = packet_runtime_.lock();
    if (slot.poisoned()) {
      s.io_mode = "unknown";
    } else if (!*slot) {
      s.io_mode = "stopped";
    } else {
      const auto& rt = **slot;
      const auto f = rt.engine().figures();
      s.running = f.running;
      s.io_mode = rt.queued() ? "queued" : "direct";
      if (rt.queued()) {
        s.queued_packets = rt.queued_packets();
        s.queued_responses = rt.queued_responses();
        // Both queues report the same fixed capacity constant.
        s.packet_queue_capacity = tun::kPacketQueueCapacity;
        s.response_queue_capacity = tun::kPacketQueueCapacity;
      }
      s.active_tcp_flows = f.tcp_flows;
      s.active_nat_entries = f.nat_entries;
      s.active_udp_flows = f.udp_flows;
      s.active_udp_bridge_sessions = f.udp_bridge_sessions;
      s.adaptive_quic_degraded_target_count = f.quic_degraded_targets;
      s.adaptive_quic_relay_health_target_count = f.quic_relay_health_targets;
    }
  }
  // Taken after the packet slot is released, so at no point are two slot locks held together.
  const auto lp = local_proxy_status();
  s.local_proxy_running = lp.running;
  s.local_proxy_port = lp.port;
  s.mtu = config_.tun_options.mtu;
  s.udp_bridge_idle_ttl_ms = config_.transport_options.udp_bridge_idle_ttl_ms;
  s.udp_session_timeout_ms = config_.transport_options.udp_session_timeout_ms;
  s.max_udp_bridge_sessions = config_.transport_options.max_udp_bridge_sessions;
  return s;
}

// A running packet engine is asked first, then the local proxy's policy, then the rule sets from
// the config.
std::size_t QuorbMobileService::active_rule_set_count() {
  {
    auto slot = packet_runtime_.lock();
    if (!slot.poisoned() && *slot)
      return (*slot)->engine().figures().active_rule_sets;
  }
  {
    auto slot = local_proxy_.lock();
    if (!slot.poisoned() && *slot)
      return (*slot)->proxy->policy().read([](const policy::PolicyEngine& e) { return e.config().rule_sets.size(); });
  }
  return config_.rule_sets.size();
}

telemetry::StatsSnapshot QuorbMobileService::stats_document() {
  // The fed and polled counts are swapped out for zero, so each packet is added to the statistics
  // once, under both its generic and its tun-named counter.
  if (const auto fed = packets_fed_.exchange(0, std::memory_order_relaxed); fed > 0) {
    stats_->add("packet.feed", fed);
    stats_->add("mobile.tun.read_packets", fed);
  }
  if (const auto polled = packets_polled_.exchange(0, std::memory_order_relaxed); polled > 0) {
    stats_->add("packet.poll", polled);
    stats_->add("mobile.tun.write_packets", polled);
  }
  auto snap = stats_->snapshot();
  {
    auto slot = local_proxy_.lock();
    if (!slot.poisoned() && *slot && (*slot)->proxy->running()) {
      const auto lp = (*slot)->proxy->stats_snapshot();
      // Local proxy figures are copied under a "mobile." prefix, and only while the proxy is
      // running.
      for (const auto& [k, v] : lp.counters) snap.counters["mobile." + k] = v;
      for (const auto& [k, v] : lp.gauges) snap.gauges["mobile." + k] = v;
      if ((*slot)->coilpath) (*slot)->coilpath->add_stats(snap);
    }
  }
  // These mirrors are always present: a missing protocol counter becomes 0, so readers see every
  // mobile.coilpath name.
  for (const char* name : {"datagrams_up_total", "datagrams_down_total", "datagram_bytes_up", "datagram_bytes_down",
                           "datagram_errors_total", "datagram_too_large_total"}) {
    auto it = snap.counters.find(fmt::format("protocol.coilpath.{}", name));
    snap.counters[fmt::format("mobile.coilpath.{}", name)] = it == snap.counters.end() ? 0 : it->second;
  }
  {
    auto tag = selected_outbound_.lock();
    // An empty or unreadable selected tag reports the tag from the built config instead.
    snap.tags["selected_outbound"] = tag.poisoned() || tag->empty() ? config_.selected_outbound : *tag;
  }
  {
    auto client = selected_client_.lock();
    snap.tags["protocol"] =
        client.poisoned() ? std::string("unknown") : std::string(kClientProtocols[client->value.index()]);
  }
  snap.tags["config_digest"] = config_.config_digest;
  {
    auto id = default_network_id_.lock();
    if (!id.poisoned() && *id) snap.tags["default_network_id"] = **id;
  }
  auto gauge = [&](const char* name, std::uint64_t v) { snap.gauges[name] = static_cast<std::int64_t>(v); };
  gauge("mobile.nodes.count", nodes_.size());
  gauge("mobile.groups.count", config_.groups.size());
  gauge("mobile.rule_sets.config_count", config_.rule_sets.size());
  gauge("mobile.rule_sets.active_count", active_rule_set_count());
  gauge("mobile.geoip_entries.count", config_.geoip_entries.size());
  gauge("mobile.geosite_entries.count", config_.geosite_entries.size());
  gauge("mobile.events.len", rings_->events_len());
  gauge("mobile.logs.len", rings_->logs_len());
  gauge("mobile.events.capacity", config_.diagnostics_options.event_ring_capacity);
  {
    auto m = url_test_results_.lock();
    gauge("mobile.url_test_results.count", m.poisoned() ? 0 : m->size());
  }
  {
    auto m = url_test_connectors_.lock();
    gauge("mobile.url_test_connectors.count", m.poisoned() ? 0 : m->size());
  }
  const std::uint64_t now = clock_.unix_millis();
  // Uptime reads as 0 if the clock reports a time at or before creation.
  gauge("uptime_ms", now > created_at_ms_ ? now - created_at_ms_ : 0);
  auto counter = [&](const char* name) -> std::uint64_t {
    auto it = snap.counters.find(name);
    return it == snap.counters.end() ? 0 : it->second;
  };
  // Any QUIC trouble counter above zero marks QUIC pressure; this outranks session pressure.
  const std::uint64_t q = counter("protocol.udp.quic.first_packet_ge_1s") + counter("protocol.udp.quic.relay_timeout") +
                          counter("protocol.udp.quic.degraded_passthrough") +
                          counter("protocol.udp.quic.adaptive_drop");
  const std::uint64_t sp = counter("protocol.adaptive.session_pressure");
  const auto active = snap.gauges.find("active_connections");
  // Session pressure also holds when more than 95 connections are active: 96 gives
  // "session_pressure", 95 alone gives "normal".
  const bool hot = active != snap.gauges.end() && active->second > 95;
  snap.tags["mobile_adaptive_action"] = q != 0 ? "quic_degrade" : (sp != 0 || hot) ? "session_pressure" : "normal";
  gauge("mobile_adaptive_quic_pressure", q);
  gauge("mobile_adaptive_session_pressure", sp);
  {
    auto slot = packet_runtime_.lock();
    // Engine gauges are added only while the engine reports itself running.
    if (!slot.poisoned() && *slot && (*slot)->engine().is_running()) {
      const auto& rt = **slot;
      if (rt.queued()) {
        gauge("mobile.tun.queued_packets", rt.queued_packets());
        gauge("mobile.tun.queued_responses", rt.queued_responses());
        gauge("mobile.tun.packet_queue_capacity", tun::kPacketQueueCapacity);
        gauge("mobile.tun.response_queue_capacity", tun::kPacketQueueCapacity);
      }
      const auto f = rt.engine().figures();
      gauge("udp_bridge_cached_session_count", f.udp_bridge.count);
      gauge("udp_bridge_cached_session_active_count", f.udp_bridge.active);
      gauge("udp_bridge_cached_session_busy_count", f.udp_bridge.busy);
      // Written straight into the gauges, without the unsigned conversion the gauge helper
      // applies.
      snap.gauges["udp_bridge_cached_session_max_idle_ms"] = f.udp_bridge.max_idle_ms;
      gauge("udp_bridge_reset_generation", f.udp_bridge_generation);
      gauge("adaptive_quic_degraded_target_count", f.quic_degraded_targets);
      gauge("adaptive_quic_relay_health_target_count", f.quic_relay_health_targets);
      // The protocol tag set above decides this; a poisoned client lock reads as "unknown" and
      // adds no CoilPath gauges.
      if (snap.tags["protocol"] == "coilpath") {
        // The engine's UDP flows: with a CoilPath node they go out as its datagrams.
        gauge("mobile.coilpath.active_udp_flows", f.udp_flows);
        gauge("mobile.coilpath.active_nat_entries", f.nat_entries);
      }
    }
  }
  return snap;
}

}  // namespace quorb::service
