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

namespace quorb::tun {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using detail::tun_log;

namespace {

constexpr auto kClientMappingLife = std::chrono::seconds(600);
// The stack's worker carries every packet: it counts as this many flows busier.
constexpr int kStackWorkerWeight = 2;

template <class T>
std::shared_ptr<const T> shared_const(T value) {
  return std::make_shared<const T>(std::move(value));
}

asio::awaitable<void> run_maintenance_loop(std::shared_ptr<StopSignal> stop, std::chrono::nanoseconds tick,
                                           std::function<void()> pass) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick);
    auto woke = co_await (stop->wait() || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 0 || stop->stop_requested()) co_return;
    pass();
  }
}

// Entries past their life already count as absent; dropping the failed
// targets keeps failing targets from growing the cache without bound.
void maintenance_pass(NatTable& nat, FakeIpPool& pool, FailedTargetCache& failed, std::chrono::nanoseconds failed_ttl) {
  nat.reap_expired();
  pool.expire();
  failed.reap(failed_ttl);
}

}  // namespace

TunProxyEngine::TunProxyEngine(TunProxyConfig config, connector::ProxyConnector connector,
                               policy::PolicyConfig policy, const Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      connector_(std::make_shared<ConnectorSlot>(std::move(connector))),
      nat_table_(std::make_shared<NatTable>(config_.max_tcp_sessions + config_.max_udp_sessions, config_.nat_entry_ttl,
                                            clock)),
      policy_(std::make_shared<policy::SharedPolicy>(std::move(policy))),
      fake_ip_pool_(std::make_shared<FakeIpPool>(kClientMappingLife, clock)),
      geoip_(shared_const(policy::compile_geoip_entries({}).first)),
      geosite_(shared_const(policy::compile_geosite_entries({}))),
      datagram_factory_(std::make_shared<DatagramFactorySlot>()),
      failed_targets_(std::make_shared<FailedTargetCache>(clock)),
      tcp_sessions_(std::make_shared<TcpSessionTable>()),
      udp_bridge_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

TunProxyEngine::~TunProxyEngine() {
  // Dropping the engine ends its tasks as a stop does; the tables go with
  // their last holder.
  if (running_) running_->request_stop();
  wake_ingress();
  if (stack_) stack_->stop();
}

TunProxyEngine& TunProxyEngine::with_session_tables(std::uint64_t mapping_life_secs) {
  fake_ip_pool_ = std::make_shared<FakeIpPool>(std::chrono::seconds(mapping_life_secs), clock_);
  return *this;
}

TunProxyEngine& TunProxyEngine::with_geo_tables(policy::GeoIpTable geoip, policy::GeoSiteTable geosite) {
  geoip_ = shared_const(std::move(geoip));
  geosite_ = shared_const(std::move(geosite));
  return *this;
}

TunProxyEngine& TunProxyEngine::with_datagram_factory(CoilPathDatagramFactory factory) {
  datagram_factory_ = std::make_shared<DatagramFactorySlot>();
  datagram_factory_->replace(std::move(factory));
  return *this;
}

void TunProxyEngine::reset_udp_bridge_cache(bool count) {
  udp_bridge_generation_->fetch_add(1);
  if (count && stats_) stats_->incr("udp_bridge.reset");
}

void TunProxyEngine::request_udp_bridge_reset() {
  reset_udp_bridge_cache(true);
  tun_log().info("TUN UDP bridge cache reset requested");
}

void TunProxyEngine::run_maintenance_pass() {
  maintenance_pass(*nat_table_, *fake_ip_pool_, *failed_targets_, config_.failed_target_cache_ttl);
}

Result<std::shared_ptr<netstack::NetStack>, TunError> TunProxyEngine::begin_run(const asio::any_io_executor& ex) {
  if (running_) return std::unexpected(TunError::invalid_state("TUN proxy engine is already running"));
  running_ = std::make_shared<StopSignal>();
  netstack::StackConfig cfg;
  cfg.buffer_size = 4096;
  cfg.udp_buffer_size = std::max<std::uint64_t>(config_.max_udp_sessions, 64);
  cfg.tcp_buffer_size = std::max<std::uint64_t>(config_.max_tcp_sessions, 64);
  cfg.mtu = config_.mtu;
  cfg.udp = cfg.tcp = cfg.icmp = true;
  stack_ = netstack::NetStack::create(ex, cfg, clock_);
  return stack_;
}

void TunProxyEngine::spawn_common_tasks(const asio::any_io_executor& ex) {
  auto path = std::make_shared<detail::TcpPath>();
  path->settings = {config_.max_tcp_sessions, config_.connect_timeout, config_.tcp_idle_timeout,
                    config_.failed_target_cache_ttl, config_.local_proxy_bridge_addr, config_.block_private_dns};
  path->connector = connector_;
  path->policy = policy_;
  path->fake_ip_pool = fake_ip_pool_;
  path->geoip = geoip_;
  path->geosite = geosite_;
  path->report = {stats_, listeners_};
  path->tcp_sessions = tcp_sessions_;
  path->nat_table = nat_table_;
  path->failed_targets = failed_targets_;
  path->homes = std::make_shared<ClientHomes>(ex, kStackWorkerWeight);
  path->clock = &clock_;
  asio::co_spawn(ex, detail::run_tcp_accept_loop(running_, stack_, std::move(path)), asio::detached);
  // The UDP loop joins here with the UDP tables.
  auto nat = nat_table_;
  auto pool = fake_ip_pool_;
  auto failed = failed_targets_;
  const auto failed_ttl = config_.failed_target_cache_ttl;
  asio::co_spawn(ex,
                 run_maintenance_loop(running_, maintenance_tick(config_.udp_session_timeout),
                                      [nat, pool, failed, failed_ttl] {
                                        maintenance_pass(*nat, *pool, *failed, failed_ttl);
                                      }),
                 asio::detached);
}

Result<void, TunError> TunProxyEngine::start(const asio::any_io_executor& ex, PacketReceiver feed,
                                             PacketSender response) {
  auto stack = begin_run(ex);
  if (!stack) return std::unexpected(std::move(stack.error()));
  asio::co_spawn(ex, detail::run_stack_runner(running_, *stack), asio::detached);
  auto packets = std::make_shared<detail::PacketPath>();
  packets->stack = *stack;
  packets->report = {stats_, listeners_};
  packets->block_quic_udp = config_.block_quic_udp;
  asio::co_spawn(ex, detail::run_queued_ingress(running_, std::move(feed), response, packets), asio::detached);
  asio::co_spawn(ex, detail::run_queued_egress(running_, std::move(response), packets), asio::detached);
  spawn_common_tasks(ex);
  tun_log().info("TUN proxy engine started");
  return {};
}

Result<void, TunError> TunProxyEngine::stop() {
  auto running = std::move(running_);
  if (!running) return std::unexpected(TunError::invalid_state("TUN proxy engine is not running"));
  running->request_stop();
  wake_ingress();
  tcp_sessions_->for_each([](const FlowKey&, TcpSessionEntry& e) {
    if (e.stop) e.stop->send();
  });
  tcp_sessions_->clear();
  // Then every TUN-side stream fails, which ends the direct relays too.
  if (stack_) stack_->stop();
  nat_table_->clear();
  fake_ip_pool_->clear();
  reset_udp_bridge_cache(false);
  tun_log().info("TUN proxy engine stopped");
  stack_.reset();
  return {};
}

}  // namespace quorb::tun
