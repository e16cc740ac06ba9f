// The TUN engine with the Linux kernel as the application: curl, iperf3 and
// the transfer tool in the client namespace reach the test host through the
// rig's TUN, the engine (queued mode: the test pumps queues and TUN; or
// descriptor mode through the utun shim) and a direct, proxied or bridged
// relay.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fstream>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "crypto/hash.h"
#include "proxy/local_proxy.h"
#include "support/engine_inside.h"
#include "support/fd_count.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/rig/blob_origin.h"
#include "support/rig/tun_rig.h"
#include "support/rig/utun_shim.h"
#include "support/temp_dir.h"
#include "telemetry/stats_collector.h"
#include "tun/engine.h"
#include "tun_nodes.h"
#include "tun_pump.h"
#include "../tun/engine_support.h"

namespace quorb::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tun::TunProxyConfig;
using tun::TunProxyEngine;

NamedRuntime& engine_runtime() {
  static NamedRuntime rt("quorb-tun-e2e", 2);
  return rt;
}
NamedRuntime& pump_runtime() {
  static NamedRuntime rt("quorb-e2e-pump", 1);
  return rt;
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A server that takes every connection and reads what comes, silently, and
// counts it; a connection whose peer ended its side stays open.
class SilentServer {
 public:
  SilentServer() : acceptor_(pump_runtime().context(), {asio::ip::make_address("::"), 0}) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }
  ~SilentServer() {
    asio::post(acceptor_.get_executor(), [this] {
      acceptor_.close();
      held_.clear();
    });
    for (int i = 0; i < 200 && !done_; ++i) std::this_thread::sleep_for(5ms);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t received() const { return received_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      asio::co_spawn(acceptor_.get_executor(), drain(std::move(s)), asio::detached);
    }
    done_ = true;
  }
  asio::awaitable<void> drain(asio::ip::tcp::socket s) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) held_.push_back(std::move(s));
      if (ec) co_return;
      received_ += n;
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;  // on the acceptor's worker only
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> done_{false};
};

// How the engine meets the rig's TUN: the test's pump and the queues, the
// utun shim, or the TUN's descriptor itself.
enum class Io { Queued, UtunShim, LinuxTun };

class TunEngineE2e : public ::testing::Test {
 protected:
  void start(connector::ProxyConnector c, policy::ProxyMode m, TunProxyConfig config = {}, std::size_t mtu = 1500,
             Io io = Io::Queued) {
    if (!rig) rig = std::make_unique<TunRig>(mtu);
    config.mtu = static_cast<std::uint16_t>(mtu);
    engine = std::make_unique<TunProxyEngine>(config, std::move(c), mode(m));
    engine->set_stats(stats);
    auto registry = std::make_shared<telemetry::ListenerRegistry>();
    registry->add(events);
    engine->set_listeners(registry);
    run(io);
  }
  // (Re)starts the engine with a new pump or shim.
  void run(Io io = Io::Queued) {
    if (io == Io::LinuxTun) {
      auto started = engine->start_with_tun_fd(engine_runtime().executor(), dup(rig->tun_fd()), dup(rig->tun_fd()));
      ASSERT_TRUE(started) << started.error().to_string();
      return;
    }
    if (io == Io::UtunShim) {
      shim = std::make_unique<UtunShim>(rig->tun_fd());
      auto started = engine->start_with_utun_fd(engine_runtime().executor(), dup(shim->engine_fd()),
                                                dup(shim->engine_fd()));
      ASSERT_TRUE(started) << started.error().to_string();
      shim->close_engine_end();
      return;
    }
    auto q = tun::TunPacketQueues::make();
    auto started = engine->start(engine_runtime().executor(), std::move(q.feed.receiver), std::move(q.response.sender));
    ASSERT_TRUE(started) << started.error().to_string();
    pump = std::make_unique<QueuePump>(rig->tun_fd(), std::move(q.feed.sender), std::move(q.response.receiver),
                                       pump_runtime(), rig->offload());
  }
  void stop_engine() {
    if (engine && engine->is_running()) {
      ASSERT_TRUE(engine->stop());
    }
    pump.reset();
    shim.reset();
  }
  void TearDown() override {
    stop_engine();
    engine.reset();
    rig.reset();
  }

  CommandResult client(std::vector<std::string> argv, std::chrono::milliseconds limit = 60s) {
    return run_command(rig->in_client(std::move(argv)), limit);
  }
  std::uint16_t transfer_server() {
    const std::uint16_t port = free_tcp_port();
    server = std::make_unique<PeerProcess>("quorb_transfer");
    server->start({QUORB_TRANSFER_TOOL, "server", std::to_string(port)});
    server->wait_output("listening");
    return port;
  }
  // close_late: for nodes that end both directions at the client's
  // half-close (ss-server, trojan-gfw).
  CommandResult transfer(const char* host, std::uint16_t port, int conns, std::size_t bytes, bool close_late = false) {
    std::vector<std::string> argv = {QUORB_TRANSFER_TOOL, "client", host, std::to_string(port), "--conns",
                                     std::to_string(conns), "--bytes", std::to_string(bytes)};
    if (close_late) argv.push_back("--close-late");
    return client(argv);
  }
  CommandResult curl_sha(const std::string& url, std::vector<std::string> extra = {}) {
    std::string cmd = "curl -sS -g --max-time 30";
    for (auto& e : extra) cmd += " " + e;
    return client({"sh", "-c", cmd + " " + url + " | sha256sum | cut -d' ' -f1 | tr -d '\\n'"});
  }
  std::uint64_t counter(const std::string& name) const {
    auto snap = stats->snapshot();
    auto it = snap.counters.find(name);
    if (it == snap.counters.end()) it = snap.counters.find("protocol." + name);
    return it == snap.counters.end() ? 0 : it->second;
  }
  void curl_and_transfer_both_families();
  // Waits until every relay ended.
  void wait_sessions_gone() {
    for (int i = 0; i < 1000 && inside(*engine).tcp_sessions()->size() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(inside(*engine).tcp_sessions()->size(), 0u);
  }
  // One short direct run, so that what the runtimes make once (their
  // reactors' descriptors) exists before a baseline is taken; every
  // worker's reactor too (an engine and its relays stay on the worker it
  // starts on, so the run touches one).
  void warm_up(std::uint16_t transfer_port) {
    if (!rig) rig = std::make_unique<TunRig>();
    for (auto& worker : NamedRuntime::workers_of(engine_runtime().executor())) asio::steady_timer touch(worker);
    start(shadowsocks_connector(1, "unused"), policy::ProxyMode::Direct);
    auto r = transfer(kTestHostV4, transfer_port, 2, 1024);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    stop_engine();
    engine.reset();
    stats->reset();
  }
  std::vector<telemetry::SdkEvent::ConnectionClosed> closed_events() const {
    std::vector<telemetry::SdkEvent::ConnectionClosed> out;
    for (auto& e : events->events())
      if (auto* c = std::get_if<telemetry::SdkEvent::ConnectionClosed>(&e.value)) out.push_back(*c);
    return out;
  }
  void expect_no_errors() const {
    for (auto& e : events->events())
      if (auto* err = std::get_if<telemetry::SdkEvent::Error>(&e.value))
        ADD_FAILURE() << err->source << ": " << err->message;
  }

  std::unique_ptr<TunRig> rig;
  std::unique_ptr<TunProxyEngine> engine;
  std::unique_ptr<QueuePump> pump;
  std::unique_ptr<UtunShim> shim;
  std::unique_ptr<PeerProcess> server;
  std::shared_ptr<telemetry::SdkStats> stats = std::make_shared<telemetry::SdkStats>();
  std::shared_ptr<tun::test::EventLog> events = std::make_shared<tun::test::EventLog>();
};

// ---- direct ----


// curl of the origin's blob and 4 transfers of 2 MiB, each over IPv4 and
// IPv6, every byte hash-checked.
void TunEngineE2e::curl_and_transfer_both_families() {
  BlobOrigin origin(4 << 20);
  auto r4 = curl_sha(fmt::format("http://{}:{}/blob", kTestHostV4, origin.port()));
  EXPECT_EQ(r4.out, origin.sha()) << r4.err;
  auto r6 = curl_sha(fmt::format("http://[{}]:{}/blob", kTestHostV6, origin.port()));
  EXPECT_EQ(r6.out, origin.sha()) << r6.err;
  const std::uint16_t port = transfer_server();
  auto t4 = transfer(kTestHostV4, port, 4, 2 << 20);
  EXPECT_EQ(t4.exit_code, 0) << t4.out << t4.err;
  auto t6 = transfer(kTestHostV6, port, 4, 2 << 20);
  EXPECT_EQ(t6.exit_code, 0) << t6.out << t6.err;
}

TEST_F(TunEngineE2e, CurlAndTransferDirectBothFamilies) {
  start(shadowsocks_connector(1, "unused"), policy::ProxyMode::Direct);
  curl_and_transfer_both_families();
  wait_sessions_gone();
  expect_no_errors();
  // A direct relay's close names the connector's protocol.
  auto closed = closed_events();
  ASSERT_EQ(closed.size(), 10u);
  for (auto& c : closed) EXPECT_EQ(c.protocol, "shadowsocks");
  EXPECT_EQ(counter("direct"), 10u);
  EXPECT_GE(counter("bytes_up"), 8u * (2 << 20));
  EXPECT_EQ(inside(*engine).nat_table()->len(), 0u);
}

// Queued, on a TUN with vnet headers and offloads: the kernel's
// super-packets are fed whole, the answers written as super-packets.
TEST_F(TunEngineE2e, OffloadedTunQueued) {
  rig = std::make_unique<TunRig>(1500, true);
  start(shadowsocks_connector(1, "unused"), policy::ProxyMode::Direct);
  curl_and_transfer_both_families();
  EXPECT_GT(pump->super_packets_in(), 0u);
  EXPECT_GT(pump->super_packets_out(), 0u);
  wait_sessions_gone();
  expect_no_errors();
}

TEST_F(TunEngineE2e, Iperf3DirectBothWays) {
  start(shadowsocks_connector(1, "unused"), policy::ProxyMode::Direct);
  const std::uint16_t port = free_tcp_port();
  PeerProcess iperf("iperf3");
  iperf.start({"iperf3", "-s", "-p", std::to_string(port)});
  iperf.wait_tcp_listening(port);
  for (const char* dir : {"", "-R"}) {
    std::vector<std::string> argv = {"iperf3", "-c", kTestHostV4, "-p", std::to_string(port), "-t", "1", "-J"};
    if (*dir) argv.push_back(dir);
    auto r = client(argv);
    EXPECT_EQ(r.exit_code, 0) << dir << r.err << r.out.substr(0, 2000);
  }
}

// ---- through nodes ----

TEST_F(TunEngineE2e, ThroughShadowsocksServer) {
  const auto o = aes_128_gcm();
  SsServer node(o);
  start(shadowsocks_connector(node.port(), o.password), policy::ProxyMode::Global);
  const std::uint16_t port = transfer_server();
  auto r = transfer(kTestHostV4, port, 4, 1 << 20, true);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  wait_sessions_gone();
  EXPECT_EQ(counter("shadowsocks"), 4u);
  auto start_event = events->decision("tcp-proxy-start");
  ASSERT_TRUE(start_event);
  EXPECT_EQ(start_event->explanation, "TCP relay start via shadowsocks");
}

struct NodeCase {
  std::string name;
  V2rayProtocol protocol;
  V2rayTransport transport;
  friend void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }
};

class TunThroughV2ray : public TunEngineE2e, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(TunThroughV2ray, TransferHashChecked) {
  V2rayOptions o;
  o.protocol = GetParam().protocol;
  o.transport = GetParam().transport;
  V2rayServer node(o);
  connector::TrojanTransportConfig t{};
  if (o.transport == V2rayTransport::ws_tls) {
    t.transport = transport::TransportKind::WebSocket;
    t.ws_path = o.path;
    t.tls_enabled = true;
    t.tls_sni = o.sni;
    t.ca_cert_path = node.certificate().cert.string();
  }
  connector::ProxyConnectorConfig config{"127.0.0.1", connector::RawTcp{}, node.port()};
  if (o.protocol == V2rayProtocol::vmess) config.kind = connector::VmessKind{o.uuid, o.vmess_security, t};
  if (o.protocol == V2rayProtocol::vless) config.kind = connector::VlessKind{o.uuid, std::nullopt, std::nullopt, t};
  start(connector::ProxyConnector("node", config), policy::ProxyMode::Global);
  const std::uint16_t port = transfer_server();
  auto r = transfer(kTestHostV4, port, 2, 1 << 20);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  wait_sessions_gone();
}

INSTANTIATE_TEST_SUITE_P(Nodes, TunThroughV2ray,
                         ::testing::Values(NodeCase{"vmess_tcp", V2rayProtocol::vmess, V2rayTransport::tcp},
                                           NodeCase{"vmess_ws_tls", V2rayProtocol::vmess, V2rayTransport::ws_tls},
                                           NodeCase{"vless_tcp", V2rayProtocol::vless, V2rayTransport::tcp},
                                           NodeCase{"vless_ws_tls", V2rayProtocol::vless, V2rayTransport::ws_tls}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TunEngineE2e, ThroughTrojanGfw) {
  TrojanServer node;
  connector::TrojanTransportConfig tls{};
  tls.tls_enabled = true;
  tls.tls_sni = node.options().sni;
  tls.ca_cert_path = node.certificate().cert.string();
  start(connector::ProxyConnector("node", {"127.0.0.1", connector::TrojanKind{node.options().password, tls},
                                           node.port()}),
        policy::ProxyMode::Global);
  const std::uint16_t port = transfer_server();
  auto r = transfer(kTestHostV4, port, 2, 1 << 20, true);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  wait_sessions_gone();
  EXPECT_EQ(counter("trojan"), 2u);
}

// The landed local proxy as the SOCKS5 bridge, itself going through ss-server.
TEST_F(TunEngineE2e, Socks5BridgeThroughLocalProxy) {
  const auto o = aes_128_gcm();
  SsServer node(o);
  proxy::LocalProxy local("127.0.0.1:0", shadowsocks_connector(node.port(), o.password),
                          mode(policy::ProxyMode::Global));
  auto bound = engine_runtime().block_on(local.start());
  ASSERT_TRUE(bound && *bound);
  TunProxyConfig config;
  config.local_proxy_bridge_addr = fmt::format("127.0.0.1:{}", **bound);
  start(shadowsocks_connector(node.port(), o.password), policy::ProxyMode::Global, config);
  const std::uint16_t port = transfer_server();
  auto r = transfer(kTestHostV4, port, 3, 1 << 20, true);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  wait_sessions_gone();
  EXPECT_EQ(counter("local_proxy_bridge"), 3u);
  auto start_event = events->decision("tcp-proxy-start");
  ASSERT_TRUE(start_event);
  EXPECT_EQ(start_event->explanation, "TCP relay start via shadowsocks");
  stop_engine();
  ASSERT_TRUE(local.stop());
}

// A fake IP mapped to origin.test: routed, keyed and dialled under the domain.
TEST_F(TunEngineE2e, FakeIpRoutedUnderTheDomain) {
  const auto o = aes_128_gcm();
  SsServer node(o);
  BlobOrigin origin(1 << 20, 80);
  start(shadowsocks_connector(node.port(), o.password), policy::ProxyMode::Global);
  ASSERT_EQ(tun::ipv4_text(inside(*engine).fake_ip_pool()->address_for("origin.test")), "198.18.0.1");
  auto r = curl_sha("http://origin.test:80/blob", {"--resolve", "origin.test:80:198.18.0.1"});
  EXPECT_EQ(r.out, origin.sha()) << r.err;
  wait_sessions_gone();
  expect_no_errors();
  auto d = events->decision("tcp-proxy-start");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->target, "origin.test:80");
  auto established = events->wait_for([](const telemetry::SdkEvent& e) {
    return std::holds_alternative<telemetry::SdkEvent::ConnectionEstablished>(e.value);
  });
  ASSERT_TRUE(established);
  EXPECT_EQ(std::get<telemetry::SdkEvent::ConnectionEstablished>(established->value).target_host, "origin.test");
  // A stale fake IP (no mapping) is turned away.
  auto stale = client({"curl", "-sS", "--max-time", "5", "http://198.18.0.9:80/"});
  EXPECT_NE(stale.exit_code, 0);
  EXPECT_TRUE(events->decision("tcp-reject-stale-fake-dns"));
}

// ---- stop, idle time-out, many connections ----

// Sends n bytes over a connection it then keeps open without a word.
std::vector<std::string> send_and_hold(const std::string& host, std::uint16_t port, std::size_t n, int hold_s,
                                       bool half_close = false) {
  const std::string nc = half_close ? "nc -N" : "nc";
  return {"sh", "-c",
          fmt::format("(head -c {} /dev/zero; {}) | {} {} {}", n, half_close ? "true" : fmt::format("sleep {}", hold_s),
                      nc, host, port)};
}

// A direct target's socket keeps the kernel's keep-alive (2 min idle, as
// the stack's): a relay whose app side is gone still finds out.
TEST_F(TunEngineE2e, DirectTargetSocketHasKeepAlive) {
  SilentServer silent;
  start(shadowsocks_connector(1, "unused"), policy::ProxyMode::Direct);
  const auto cmd = fmt::format("(head -c 10 /dev/zero; sleep 3) | timeout 5 nc {} {}", kTestHostV4, silent.port());
  auto held = std::async(std::launch::async, [&] { return client({"sh", "-c", cmd}, 20s); });
  for (int i = 0; i < 1000 && silent.received() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.received(), 10u);
  auto ss = run_command({"ss", "-tnoH", "state", "established", "dport", "=", fmt::format(":{}", silent.port())}, 10s);
  EXPECT_EQ(ss.exit_code, 0) << ss.err;
  // Under two minutes to the first probe (the kernel's own default is two hours).
  EXPECT_NE(ss.out.find("timer:(keepalive,1min"), std::string::npos) << ss.out;
  held.get();
}

TEST_F(TunEngineE2e, IdleTimeoutCountsWhatMoved) {
  const auto o = aes_128_gcm();
  SsServer node(o);
  SilentServer silent;
  TunProxyConfig config;
  config.tcp_idle_timeout = 200ms;
  start(shadowsocks_connector(node.port(), o.password), policy::ProxyMode::Global, config);
  auto r = client(send_and_hold(kTestHostV4, silent.port(), 100000, 1), 20s);
  auto failed = events->error_containing("relay failed: TCP relay idle timeout after 200ms");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, fmt::format("TCP relay failed for {}:{}: relay failed: TCP relay idle timeout after 200ms",
                                         kTestHostV4, silent.port()));
  wait_sessions_gone();
  EXPECT_EQ(counter("bytes_up"), 100000u);
  EXPECT_EQ(silent.received(), 100000u);
  EXPECT_EQ(counter("bytes_down"), 0u);
}

TEST_F(TunEngineE2e, StopWhileTransfersRun) {
  const auto o = aes_128_gcm();
  SsServer node(o);
  auto silent_server = std::make_unique<SilentServer>();
  SilentServer& silent = *silent_server;
  // Two rounds on one engine: the second start must carry traffic again.
  const std::uint16_t port = transfer_server();
  warm_up(port);
  const int fds_before = open_fd_count();
  const int threads_before = thread_count();
  start(shadowsocks_connector(node.port(), o.password), policy::ProxyMode::Rule);
  // Direct for the test host's v6 address, proxied for v4.
  policy::RuleSet rules;
  rules.id = "split";
  rules.rules.push_back({"v6-direct", policy::MatchExpr::ip_cidr("2001:2::1/128"), policy::RuleAction::direct(), true});
  engine->apply_rule_set(rules);

  auto proxied = std::make_unique<PeerProcess>("proxied");
  auto direct = std::make_unique<PeerProcess>("direct");
  auto half = std::make_unique<PeerProcess>("half");
  proxied->start(rig->in_client(send_and_hold(kTestHostV4, silent.port(), 50000, 30)));
  direct->start(rig->in_client(send_and_hold(kTestHostV6, silent.port(), 30000, 30)));
  half->start(rig->in_client(send_and_hold(kTestHostV6, silent.port(), 20000, 0, true)));
  for (int i = 0; i < 500 && silent.received() < 100000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.received(), 100000u);
  ASSERT_EQ(inside(*engine).tcp_sessions()->size(), 3u);
  stop_engine();
  auto cancelled = events->error_containing("relay failed: TCP relay cancelled by TUN runtime stop");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->message, fmt::format("TCP relay failed for {}:{}: relay failed: TCP relay cancelled by TUN "
                                            "runtime stop",
                                            kTestHostV4, silent.port()));
  // Every relay ends, the half-closed direct one included.
  for (int i = 0; i < 500 && stats->snapshot().gauges["tcp_connections_active"] != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stats->snapshot().gauges["tcp_connections_active"], 0);
  EXPECT_EQ(counter("bytes_up"), 100000u);
  proxied.reset();
  direct.reset();
  half.reset();

  // Back to baseline: descriptors and threads (the silent server holds the
  // target sides that the relays closed).
  silent_server.reset();
  for (int i = 0; i < 300 && (open_fd_count() > fds_before || thread_count() > threads_before); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_fd_count(), fds_before);
  EXPECT_LE(thread_count(), threads_before);

  run();
  auto r = transfer(kTestHostV4, port, 2, 1 << 20, true);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(TunEngineE2e, ThousandConnectionsDirectAndThroughShadowsocks) {
  const auto o = aes_128_gcm();
  SsServer node(o);
  const std::uint16_t port = transfer_server();
  warm_up(port);
  for (auto m : {policy::ProxyMode::Direct, policy::ProxyMode::Global}) {
    SCOPED_TRACE(policy::name_of(m));
    const int fds_before = open_fd_count();
    start(shadowsocks_connector(node.port(), o.password), m);
    auto r = transfer(kTestHostV4, port, 1000, 2048, m == policy::ProxyMode::Global);
    EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    wait_sessions_gone();
    EXPECT_EQ(inside(*engine).nat_table()->len(), 0u);
    stop_engine();
    for (int i = 0; i < 300 && open_fd_count() > fds_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LE(open_fd_count(), fds_before);
  }
}

// ---- descriptor mode ----

TEST_F(TunEngineE2e, DescriptorModeCurlTransferAndIperf) {
  BlobOrigin origin(4 << 20);
  start(shadowsocks_connector(1, "unused"), policy::ProxyMode::Direct, {}, 1500, Io::UtunShim);
  auto r4 = curl_sha(fmt::format("http://{}:{}/blob", kTestHostV4, origin.port()));
  EXPECT_EQ(r4.out, origin.sha()) << r4.err;
  auto r6 = curl_sha(fmt::format("http://[{}]:{}/blob", kTestHostV6, origin.port()));
  EXPECT_EQ(r6.out, origin.sha()) << r6.err;
  const std::uint16_t iperf_port = free_tcp_port();
  PeerProcess iperf("iperf3");
  iperf.start({"iperf3", "-s", "-p", std::to_string(iperf_port)});
  iperf.wait_tcp_listening(iperf_port);
  auto ip = client({"iperf3", "-c", kTestHostV6, "-p", std::to_string(iperf_port), "-t", "1", "-J"});
  EXPECT_EQ(ip.exit_code, 0) << ip.err << ip.out.substr(0, 2000);
  // Uploads reach the stack in buffers the ingress thread reuses: every byte
  // is checked both ways.
  const std::uint16_t port = transfer_server();
  auto t = transfer(kTestHostV4, port, 4, 2 << 20);
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  EXPECT_GT(counter("mobile.tun.direct_io_read_packets"), 0u);
  EXPECT_GT(counter("mobile.tun.direct_io_write_packets"), 0u);
  EXPECT_EQ(shim->bad_family_frames(), 0u);
  // Stop ends the ingress thread and closes the engine's descriptors.
  const int threads_running = thread_count();
  stop_engine();
  for (int i = 0; i < 300 && thread_count() >= threads_running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LT(thread_count(), threads_running);
}

// ---- the Linux TUN descriptor ----

struct FramingCase {
  std::string name;
  TunOpen open;
  friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

class TunDescriptorFramings : public TunEngineE2e, public ::testing::WithParamInterface<FramingCase> {};

// The engine reads and writes the TUN's own descriptor in each framing: TCP
// both ways over both families (every byte checked) and UDP (DNS answered
// by the detour). With vnet headers the engine turns the offloads on, so
// the kernel hands over TCP super-packets and takes the stack's.
TEST_P(TunDescriptorFramings, CarryTcpAndUdp) {
  const bool vnet = GetParam().open == TunOpen::VnetOffloadsOff;
  rig = std::make_unique<TunRig>(1500, GetParam().open);
  EXPECT_FALSE(rig->tso_enabled());
  start(shadowsocks_connector(1, "unused"), policy::ProxyMode::Direct, {}, 1500, Io::LinuxTun);
  EXPECT_EQ(rig->tso_enabled(), vnet);
  curl_and_transfer_both_families();
  auto dig = client({"dig", "+short", "+tries=2", "+time=3", "@198.19.1.53", "web.test", "A"});
  EXPECT_EQ(dig.out, "198.18.0.1\n") << dig.err;
  EXPECT_EQ(counter("dns.detour"), 1u);
  EXPECT_GT(counter("mobile.tun.direct_io_write_packets"), 0u);
  // The transfers alone send 16 MiB up: in plain segments of 1448 bytes at
  // most, that is 11586 packets or more; super-packets take far fewer.
  const std::uint64_t read = counter("mobile.tun.direct_io_read_packets");
  if (vnet) {
    EXPECT_LT(read, 16u * 1024 * 1024 / 1448);
  } else {
    EXPECT_GT(read, 16u * 1024 * 1024 / 1448);
  }
  EXPECT_EQ(counter("mobile.tun.ingress_error"), 0u);
  EXPECT_EQ(counter("mobile.tun.egress_error"), 0u);
  wait_sessions_gone();
  expect_no_errors();
  // Stop ends the ingress thread and closes the engine's descriptors.
  const int threads_running = thread_count();
  stop_engine();
  for (int i = 0; i < 300 && thread_count() >= threads_running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LT(thread_count(), threads_running);
  EXPECT_FALSE(rig->tso_enabled());
}

INSTANTIATE_TEST_SUITE_P(Tun, TunDescriptorFramings,
                         ::testing::Values(FramingCase{"raw", TunOpen::Raw},
                                           FramingCase{"packet_info", TunOpen::PacketInfo},
                                           FramingCase{"vnet", TunOpen::VnetOffloadsOff}),
                         [](const auto& info) { return info.param.name; });

// A stop, and dropping the engine, set back what the engine changed on a
// TUN with vnet headers: the header size and
// byte order, and the offloads: on where the app had them on (told when
// the device is in the starting thread's network namespace), else off as a
// fresh device has them. The descriptor goes on working: a second run on it
// carries traffic, and its stop sets the same back.
TEST_F(TunEngineE2e, LinuxTunStopSetsBackTheVnetSettings) {
  const std::uint16_t port = transfer_server();
  const struct {
    const char* name;
    TunOpen open;
    bool start_in_device_netns;
    bool tso_after;
  } cases[] = {
      {"offloads off, device in another namespace", TunOpen::VnetOffloadsOff, false, false},
      {"offloads off, device in the namespace", TunOpen::VnetOffloadsOff, true, false},
      {"offloads on, device in the namespace", TunOpen::Offload, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop_engine();
    rig = std::make_unique<TunRig>(1500, c.open);
    const int fd = rig->tun_fd();
    int header = 12, little = -1;
    ASSERT_EQ(::ioctl(fd, TUNSETVNETHDRSZ, &header), 0);
    ASSERT_EQ(::ioctl(fd, TUNGETVNETLE, &little), 0);
    auto expect_set_back = [&] {
      EXPECT_EQ(rig->tso_enabled(), c.tso_after);
      int h = 0, l = -1;
      EXPECT_EQ(::ioctl(fd, TUNGETVNETHDRSZ, &h), 0);
      EXPECT_EQ(h, header);
      EXPECT_EQ(::ioctl(fd, TUNGETVNETLE, &l), 0);
      EXPECT_EQ(l, little);
    };
    for (int round = 0; round < 2; ++round) {
      engine = std::make_unique<TunProxyEngine>(TunProxyConfig{}, shadowsocks_connector(1, "unused"),
                                                mode(policy::ProxyMode::Direct));
      engine->set_stats(stats);
      Result<void, tun::TunError> started = std::unexpected(tun::TunError::invalid_state("not started"));
      auto begin = [&] { started = engine->start_with_tun_fd(engine_runtime().executor(), dup(fd), dup(fd)); };
      if (c.start_in_device_netns) {
        rig->inside(begin);
      } else {
        begin();
      }
      ASSERT_TRUE(started) << started.error().to_string();
      EXPECT_TRUE(rig->tso_enabled());
      auto t = transfer(kTestHostV4, port, 2, 1 << 20);
      EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
      // The first run ends by stop, the second by dropping the engine.
      if (round == 0) {
        stop_engine();
      } else {
        engine.reset();
      }
      expect_set_back();
    }
  }
}

// A packet longer than the read buffer (the engine's MTU, on a TUN with a
// larger one) is dropped and counted; the next one goes through.
TEST_F(TunEngineE2e, LinuxTunDropsPacketsLargerThanTheReadBuffer) {
  rig = std::make_unique<TunRig>(9000);
  start(shadowsocks_connector(1, "unused"), policy::ProxyMode::Direct, {}, 1500, Io::LinuxTun);
  auto big = client({"ping", "-c", "1", "-W", "2", "-s", "3000", kTestHostV4});
  EXPECT_NE(big.exit_code, 0);
  EXPECT_EQ(counter("mobile.tun.ingress_error"), 1u);
  auto small = client({"ping", "-c", "1", "-W", "5", kTestHostV4});
  EXPECT_EQ(small.exit_code, 0) << small.out << small.err;
  EXPECT_EQ(inside(*engine).stack()->counters().icmp_echo_replies.load(), 1u);
}

// Anything but a TUN device is refused before a byte is read from it, both
// descriptors are closed and the engine stays stopped.
TEST_F(TunEngineE2e, LinuxTunStartRefusesOtherDescriptors) {
  engine = std::make_unique<TunProxyEngine>(TunProxyConfig{}, shadowsocks_connector(1, "unused"),
                                            mode(policy::ProxyMode::Direct));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::send(pair[1], "ping", 4, 0), 4);
  TempDir dir("quorb-tun-refuse");
  { std::ofstream(dir.file("data")) << "data"; }
  const int file = ::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC);
  const int tap = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "qtap0");
  ASSERT_EQ(::ioctl(tap, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  const int unattached = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  const std::string not_tun = "invalid tun config: descriptor is not a TUN device: ";
  const struct {
    const char* name;
    int fd;
    std::string text;
  } cases[] = {
      {"socket", pair[0], not_tun + IoError::from_errno(ENOTTY).to_string()},
      {"file", file, not_tun + IoError::from_errno(ENOTTY).to_string()},
      {"tap", tap, "invalid tun config: descriptor is a TAP device, not a TUN device: qtap0"},
      {"unattached", unattached, not_tun + IoError::from_errno(EBADFD).to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int r = ::dup(c.fd), w = ::dup(c.fd);
    auto started = engine->start_with_tun_fd(engine_runtime().executor(), r, w);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), tun::TunError::Kind::InvalidConfig);
    EXPECT_EQ(started.error().to_string(), c.text);
    EXPECT_EQ(::fcntl(r, F_GETFD), -1);
    EXPECT_EQ(::fcntl(w, F_GETFD), -1);
    EXPECT_FALSE(engine->is_running());
  }
  char got[8] = {};
  EXPECT_EQ(::recv(pair[0], got, sizeof got, MSG_DONTWAIT), 4);
  EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 0);
  for (int fd : {pair[0], pair[1], file, tap, unattached}) ::close(fd);
}

}  // namespace
}  // namespace quorb::test

int main(int argc, char** argv) {
  quorb::test::reexec_in_private_namespaces(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
