/*
 * Runs the engine's life: construction builds the shared tables, the builder steps swap some of
 * them, start() makes a StopSignal and a user-space stack through begin_run and spawns the stack
 * runner, the ingress and egress tasks, the TCP accept loop, the UDP loop and the maintenance
 * loop, each on a stack worker. Tasks reach the tables through TcpPath, UdpPath, RouteContext and
 * MaintenanceTables, which hold copies of the member shared pointers taken at spawn time, so a
 * member replaced later does not reach a running task. stop() and drain() both go through
 * drain_tables, which counts the tables, ends the TCP relays and empties them.
 */
#include "tun/engine.h"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tun/detail/internal.h"
#include "tun/detail/udp_flows.h"

namespace quorb::tun {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using detail::tun_log;

namespace {

// The fake-address mapping life the constructor gives the pool; with_session_tables replaces the
// pool with one of another life.
constexpr auto kClientMappingLife = std::chrono::seconds(600);

// Hands the geo tables out as pointers to const, so tasks holding them cannot change them; a new
// table takes a new pointer.
template <class T>
std::shared_ptr<const T> shared_const(T value) {
  return std::make_shared<const T>(std::move(value));
}

// Each tick races the stop's wait against the timer and runs pass on this coroutine when the timer
// wins; the loop ends on the first stop.
asio::awaitable<void> run_maintenance_loop(std::shared_ptr<StopSignal> stop, std::chrono::nanoseconds tick,
                                           std::function<void()> pass) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick);
    // The || operator cancels whichever wait loses; index 0 of the result means the stop's wait
    // finished first.
    auto woke = co_await (stop->wait() || timer.async_wait(asio::use_awaitable));
    // Also checks the flag, so a stop requested after the timer had already fired runs no further
    // pass.
    if (woke.index() == 0 || stop->stop_requested()) co_return;
    pass();
  }
}

}  // namespace

// A by-value bundle for the maintenance task: the shared pointers keep every table alive while the
// task runs, and the durations are copied from the config; the Clock behind clock must outlive
// every pass.
struct MaintenanceTables {
  std::shared_ptr<UdpSessionTable> udp_sessions;
  std::shared_ptr<detail::UdpFlowTextTable> udp_flow_texts;
  std::shared_ptr<NatTable> nat;
  std::shared_ptr<FakeIpPool> pool;
  std::shared_ptr<DnsDetour> dns;
  std::shared_ptr<UdpBridgeCache> bridges;
  std::shared_ptr<FailedTargetCache> failed;
  std::shared_ptr<QuicDegradeTable> quic_degrade;
  std::shared_ptr<telemetry::StatsCollector> stats;
  const Clock* clock = nullptr;
  Duration udp_session_timeout{};
  Duration udp_bridge_idle_ttl{};
  std::uint64_t max_udp_bridge_sessions = 0;
  Duration failed_target_cache_ttl{};
  Duration quic_degrade_window{};
};

namespace {

// Entries past their life already count as absent; dropping the failed
// targets and the old QUIC degrade marks keeps them from growing without
// bound.
void maintenance_pass(const MaintenanceTables& t) {
  const auto now = t.clock->now();
  // Keys are gathered during the walk and removed after it, so the session table is not changed
  // while for_each visits it; with a 60 s timeout, a session last active exactly 60 s ago is
  // reaped.
  std::vector<FlowKey> idle;
  t.udp_sessions->for_each([&](const FlowKey& k, UdpSessionEntry& e) {
    if (now - e.last_activity >= t.udp_session_timeout) idle.push_back(k);
  });
  std::size_t removed = 0;
  for (const auto& k : idle) {
    // Only a key this pass actually removes drops its NAT entry and counts toward removed.
    if (t.udp_sessions->remove(k)) {
      t.nat->remove(k);
      ++removed;
    }
  }
  // Drops the texts of flows no longer in the session table, keeping the two tables in step;
  // skipped when nothing was reaped.
  if (removed > 0) t.udp_flow_texts->drop_gone(*t.udp_sessions);
  if (removed > 0 && t.stats) t.stats->incr("udp.session_idle_reap");
  t.nat->reap_expired();
  t.pool->expire();
  t.dns->cache().expire();
  // Bridges are trimmed by idle time and by the session cap; stats may be null when set_stats was
  // never called.
  t.bridges->reap_to_limit(t.udp_bridge_idle_ttl, t.max_udp_bridge_sessions, t.stats.get());
  t.failed->reap(t.failed_target_cache_ttl);
  t.quic_degrade->reap(t.quic_degrade_window);
}

}  // namespace

// The NAT table's capacity is the sum of both session limits, e.g. 1024 TCP + 512 UDP gives 1536
// entries. The detour is built on the same pool pointer as the engine, and the geo tables start as
// compiled from empty entry lists. clock is kept by reference and must outlive the engine.
TunProxyEngine::TunProxyEngine(TunProxyConfig config, connector::ProxyConnector connector,
                               policy::PolicyConfig policy, const Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      connector_(std::make_shared<connector::ConnectorCell>(std::move(connector))),
      nat_table_(std::make_shared<NatTable>(config_.max_tcp_sessions + config_.max_udp_sessions, config_.nat_entry_ttl,
                                            clock)),
      policy_(std::make_shared<policy::SharedPolicy>(std::move(policy))),
      fake_ip_pool_(std::make_shared<FakeIpPool>(kClientMappingLife, clock)),
      dns_detour_(std::make_shared<DnsDetour>(config_.dns, fake_ip_pool_, clock)),
      geoip_(shared_const(policy::compile_geoip_entries({}).first)),
      geosite_(shared_const(policy::compile_geosite_entries({}))),
      datagram_factory_(std::make_shared<DatagramFactorySlot>()),
      failed_targets_(std::make_shared<FailedTargetCache>(clock)),
      tcp_sessions_(std::make_shared<detail::TcpSessionTable>()),
      udp_sessions_(std::make_shared<UdpSessionTable>()),
      udp_flow_texts_(std::make_shared<detail::UdpFlowTextTable>(config_.max_udp_sessions)),
      udp_bridge_cache_(std::make_shared<UdpBridgeCache>(clock)),
      udp_bridge_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      quic_degrade_(std::make_shared<QuicDegradeTable>(clock)),
      quic_failures_(std::make_shared<QuicFailureTable>(clock)) {}

TunProxyEngine::~TunProxyEngine() {
  // Dropping the engine ends its tasks as a stop does; the tables go with
  // their last holder.
  if (running_) running_->request_stop();
  // The ingress thread is woken before the stack stops, and await_direct_io comes last because it
  // waits for that thread to let go of the stack.
  wake_ingress();
  if (stack_) stack_->stop();
  await_direct_io();
}

// Pool and detour are replaced together so the detour's pool is the engine's; other tables keep
// their instances.
TunProxyEngine& TunProxyEngine::with_session_tables(std::uint64_t mapping_life_secs) {
  fake_ip_pool_ = std::make_shared<FakeIpPool>(std::chrono::seconds(mapping_life_secs), clock_);
  dns_detour_ = std::make_shared<DnsDetour>(config_.dns, fake_ip_pool_, clock_);
  return *this;
}

TunProxyEngine& TunProxyEngine::with_geo_tables(policy::GeoIpTable geoip, policy::GeoSiteTable geosite) {
  geoip_ = shared_const(std::move(geoip));
  geosite_ = shared_const(std::move(geosite));
  return *this;
}

// A new slot rather than a replace on the old one: a UDP path built earlier keeps the slot it
// holds. hot_update, by contrast, replaces inside the slot every path shares.
TunProxyEngine& TunProxyEngine::with_datagram_factory(CoilPathDatagramFactory factory) {
  datagram_factory_ = std::make_shared<DatagramFactorySlot>();
  datagram_factory_->replace(std::move(factory));
  return *this;
}

// The generation counter is shared with the UDP path and reported by figures(); it rises before
// the cache is emptied. count is false only for a stop's drain.
void TunProxyEngine::reset_udp_bridge_cache(bool count) {
  udp_bridge_generation_->fetch_add(1);
  udp_bridge_cache_->clear();
  if (count && stats_) stats_->incr("udp_bridge.reset");
}

void TunProxyEngine::request_udp_bridge_reset() {
  reset_udp_bridge_cache(true);
  tun_log().info("TUN UDP bridge cache reset requested");
}

// Snapshot of the current pointers and settings; stats_ is copied as it stands, so a set_stats
// after spawning does not reach the maintenance loop.
MaintenanceTables TunProxyEngine::maintenance_tables() const {
  return {udp_sessions_,
          udp_flow_texts_,
          nat_table_,
          fake_ip_pool_,
          dns_detour_,
          udp_bridge_cache_,
          failed_targets_,
          quic_degrade_,
          stats_,
          &clock_,
          config_.udp_session_timeout,
          config_.udp_bridge_idle_ttl,
          config_.max_udp_bridge_sessions,
          config_.failed_target_cache_ttl,
          config_.adaptive_quic_degrade_window};
}

void TunProxyEngine::run_maintenance_pass() { maintenance_pass(maintenance_tables()); }

// Refuses a second run while a StopSignal is held; each run gets a fresh signal and stack. Buffer
// sizes have a floor of 64: max_udp_sessions 10 gives 64, 500 gives 500.
Result<std::shared_ptr<netstack::NetStack>, TunError> TunProxyEngine::begin_run(const asio::any_io_executor& ex,
                                                                                bool vnet_output) {
  if (running_) return std::unexpected(TunError::invalid_state("TUN proxy engine is already running"));
  running_ = std::make_shared<StopSignal>();
  netstack::StackConfig cfg;
  cfg.buffer_size = 4096;
  cfg.udp_buffer_size = std::max<std::uint64_t>(config_.max_udp_sessions, 64);
  cfg.tcp_buffer_size = std::max<std::uint64_t>(config_.max_tcp_sessions, 64);
  cfg.mtu = config_.mtu;
  cfg.udp = cfg.tcp = cfg.icmp = true;
  cfg.vnet_output = vnet_output;
  stack_ = netstack::NetStack::create(ex, cfg, clock_);
  return stack_;
}

// Needs begin_run to have set running_ and stack_. The maintenance tick is derived from the UDP
// session timeout.
void TunProxyEngine::spawn_common_tasks(const asio::any_io_executor& ex) {
  auto path = std::make_shared<detail::TcpPath>();
  path->settings = {config_.max_tcp_sessions, config_.connect_timeout, config_.tcp_idle_timeout,
                    config_.failed_target_cache_ttl, config_.local_proxy_bridge_addr, config_.block_private_dns,
                    stack_->config().keepalive};
  // Assigns only the RouteContext base of the path, leaving settings and tcp_sessions as set
  // around it.
  static_cast<detail::RouteContext&>(*path) = route_context();
  path->tcp_sessions = tcp_sessions_;
  using detail::on_stack_worker;
  asio::co_spawn(ex, on_stack_worker(stack_, detail::run_tcp_accept_loop(running_, stack_, std::move(path))),
                 asio::detached);
  asio::co_spawn(ex, on_stack_worker(stack_, detail::run_udp_loop(running_, stack_, make_udp_path())), asio::detached);
  asio::co_spawn(ex,
                 on_stack_worker(stack_, run_maintenance_loop(running_, maintenance_tick(config_.udp_session_timeout),
                                                              [tables = maintenance_tables()] { maintenance_pass(tables); })),
                 asio::detached);
}

// Each call gives a new answer writer, task slots sized by max_udp_sessions and lanes, while the
// tables are shared by pointer with the engine.
std::shared_ptr<detail::UdpPath> TunProxyEngine::make_udp_path() const {
  auto path = std::make_shared<detail::UdpPath>();
  path->settings = {config_.max_udp_sessions,
                    config_.udp_pressure_idle,
                    config_.local_proxy_bridge_addr,
                    config_.connect_timeout,
                    config_.failed_target_cache_ttl,
                    config_.udp_bridge_idle_ttl,
                    config_.max_udp_bridge_sessions,
                    config_.adaptive_quic_degrade_window,
                    config_.adaptive_quic_degrade_failure_threshold,
                    config_.adaptive_quic_degrade_enabled,
                    config_.block_quic_udp,
                    config_.block_private_dns};
  static_cast<detail::RouteContext&>(*path) = route_context();
  path->datagram_factory = datagram_factory_;
  path->dns_detour = dns_detour_;
  path->udp_sessions = udp_sessions_;
  path->flow_texts = udp_flow_texts_;
  path->udp_bridge_cache = udp_bridge_cache_;
  path->udp_bridge_generation = udp_bridge_generation_;
  path->quic_degrade = quic_degrade_;
  path->quic_failures = quic_failures_;
  path->writer = std::make_shared<detail::AnswerWriter>();
  path->writer->stack = stack_;
  path->tasks = std::make_shared<detail::TaskSlots>(config_.max_udp_sessions);
  path->lanes = detail::make_udp_lanes();
  return path;
}

detail::RouteContext TunProxyEngine::route_context() const {
  return {connector_, policy_, fake_ip_pool_, geoip_, geosite_, {stats_, listeners_}, failed_targets_, nat_table_,
          &clock_};
}

// Order matters: response is copied into the ingress task before it is moved into the egress task;
// swapping those spawns would hand ingress a moved-from sender. On a begin_run error the current
// run, if any, is left as it was.
Result<void, TunError> TunProxyEngine::start(const asio::any_io_executor& ex, PacketReceiver feed,
                                             PacketSender response) {
  auto stack = begin_run(ex);
  if (!stack) return std::unexpected(std::move(stack.error()));
  using detail::on_stack_worker;
  asio::co_spawn(ex, on_stack_worker(*stack, detail::run_stack_runner(running_, *stack)), asio::detached);
  auto packets = std::make_shared<detail::PacketPath>();
  packets->stack = *stack;
  packets->report = {stats_, listeners_};
  packets->block_quic_udp = config_.block_quic_udp;
  co_spawn_stoppable(ex, running_,
                     on_stack_worker(*stack, detail::run_queued_ingress(running_, std::move(feed), response, packets)));
  asio::co_spawn(ex, on_stack_worker(*stack, detail::run_queued_egress(running_, std::move(response), packets)),
                 asio::detached);
  spawn_common_tasks(ex);
  tun_log().info("TUN proxy engine started");
  return {};
}

// Failed targets survive a stop, since the Stop drain does not clear them; dropping running_ and
// stack_ makes is_running false and allows a new start.
Result<void, TunError> TunProxyEngine::stop() {
  if (!running_) return std::unexpected(TunError::invalid_state("TUN proxy engine is not running"));
  drain_tables(DrainFor::Stop);
  running_.reset();
  stack_.reset();
  tun_log().info("TUN proxy engine stopped");
  return {};
}

TunProxyEngine::Drained TunProxyEngine::drain() { return drain_tables(DrainFor::Switch); }

// The counts are read before anything is cleared, so Drained reports what each table held.
TunProxyEngine::Drained TunProxyEngine::drain_tables(DrainFor why) {
  Drained d;
  d.tcp_sessions = tcp_sessions_->size();
  d.udp_sessions = udp_sessions_->size();
  d.nat_entries = nat_table_->len();
  d.udp_bridge_sessions = udp_bridge_cache_->size();
  d.failed_targets = failed_targets_->size();
  d.quic_degraded_targets = quic_degrade_->size();
  d.quic_relay_health_targets = quic_failures_->size();
  // Relays first, so each ends as cancelled by the drain rather than by the
  // stack that a stop ends next.
  tcp_sessions_->for_each([](const FlowKey&, detail::TcpSessionEntry& e) {
    if (e.stop) e.stop->send();
  });
  tcp_sessions_->clear();
  // Only stop() passes Stop, after checking running_ is set, so running_ is never null here; a
  // Switch drain may run while not running.
  if (why == DrainFor::Stop) {
    running_->request_stop();
    wake_ingress();
    // Then every TUN-side stream fails, which ends the direct relays too.
    if (stack_) stack_->stop();
    await_direct_io();
  }
  udp_sessions_->clear();
  udp_flow_texts_->clear();
  nat_table_->clear();
  // A switch keeps the fake addresses and DNS cache so existing answers still route, but forgets
  // failed targets for the new outbound; a stop keeps failed targets instead.
  if (why == DrainFor::Switch) {
    failed_targets_->clear();
  } else {
    // A new run starts with fresh fake addresses and answers.
    fake_ip_pool_->clear();
    dns_detour_->cache().clear();
  }
  reset_udp_bridge_cache(why == DrainFor::Switch);
  quic_degrade_->clear();
  quic_failures_->clear();
  return d;
}

// Each figure is read separately, so they need not describe one single moment.
TunProxyEngine::Figures TunProxyEngine::figures() const {
  Figures f;
  f.running = is_running();
  f.tcp_flows = tcp_sessions_->size();
  f.udp_flows = udp_sessions_->size();
  f.nat_entries = nat_table_->len();
  f.udp_bridge_sessions = udp_bridge_cache_->size();
  f.udp_bridge = udp_bridge_cache_->figures(config_.udp_bridge_idle_ttl);
  f.udp_bridge_generation = udp_bridge_generation_->load();
  f.quic_degraded_targets = quic_degrade_->size();
  f.quic_relay_health_targets = quic_failures_->size();
  f.active_rule_sets = policy_->read([](const policy::PolicyEngine& e) { return e.config().rule_sets.size(); });
  return f;
}

// The factory is replaced inside the shared slot, so running UDP paths see it; a nullopt factory
// empties the slot. With CloseExisting this method closes no flows.
void TunProxyEngine::hot_update(HotUpdate update) {
  connector_->store(std::move(update.connector));
  policy_->replace(std::move(update.policy));
  datagram_factory_->replace(std::move(update.datagram_factory));
  if (update.strategy == HotUpdateStrategy::PreserveExisting) request_udp_bridge_reset();
}

}  // namespace quorb::tun
