// The engine in queued mode with crafted packets: screening and its events,
// the session limit, start and stop, failed targets per way, the scripted
// SOCKS5 bridge, QUIC fast reject and the response queue.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/named_runtime.h"
#include "support/engine_inside.h"
#include "support/log_capture.h"
#include "telemetry/stats_collector.h"
#include "tun/engine.h"
#include "tun/socks5_bridge.h"
#include "engine_support.h"

namespace quorb::tun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CraftedTcpClient;
using test::endpoint;
using test::EventLog;

NamedRuntime& runtime() {
  static NamedRuntime rt("quorb-tun-test", 2);
  return rt;
}

connector::ProxyConnector closed_port_connector(std::uint16_t port = 1) {
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse("aes-128-gcm");
  return connector::ProxyConnector(
      "node", {"127.0.0.1", connector::ShadowsocksKind{{"node", "pw", *cipher}, std::nullopt}, port});
}

policy::PolicyConfig global_policy() {
  policy::PolicyConfig p;
  p.mode = policy::ProxyMode::Global;
  return p;
}

struct Running {
  explicit Running(TunProxyConfig config = {}, policy::PolicyConfig policy = global_policy())
      : engine(std::move(config), closed_port_connector(), std::move(policy)) {
    engine.set_stats(stats);
    auto registry = std::make_shared<telemetry::ListenerRegistry>();
    registry->add(events);
    engine.set_listeners(registry);
    start();
  }
  ~Running() { (void)engine.stop(); }
  void start() {
    auto q = TunPacketQueues::make();
    feed = std::move(q.feed.sender);
    response = std::move(q.response.receiver);
    auto started = engine.start(runtime().executor(), std::move(q.feed.receiver), std::move(q.response.sender));
    ASSERT_TRUE(started) << started.error().to_string();
  }
  std::uint64_t counter(const std::string& name) const {
    auto snap = stats->snapshot();
    auto it = snap.counters.find("protocol." + name);
    if (it == snap.counters.end()) it = snap.counters.find(name);
    return it == snap.counters.end() ? 0 : it->second;
  }
  CraftedTcpClient client(const char* dst, std::uint16_t port, std::uint16_t src_port = 40000) {
    const bool v6 = std::string_view(dst).find(':') != std::string_view::npos;
    return CraftedTcpClient(feed, response, endpoint(v6 ? "2001:2::2" : "198.19.0.2", src_port), endpoint(dst, port));
  }

  std::shared_ptr<telemetry::SdkStats> stats = std::make_shared<telemetry::SdkStats>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  TunProxyEngine engine;
  PacketSender feed;
  PacketReceiver response;
};

struct ScreenCase {
  const char* name;
  const char* dst;
  std::uint16_t port;
  const char* action;
  const char* target;
  const char* explanation;
  const char* default_action;  // "" before the route decision
};

TEST(TunEngineScreening, RejectsWithTheirEvents) {
  const ScreenCase cases[] = {
      {"loopback", "127.0.0.1", 80, "tcp-reject-invalid-target", "127.0.0.1:80", "Reject invalid TUN TCP target", ""},
      {"multicast", "224.0.0.1", 80, "tcp-reject-invalid-target", "224.0.0.1:80", "Reject invalid TUN TCP target", ""},
      {"stale fake ip", "198.18.0.5", 80, "tcp-reject-stale-fake-dns", "198.18.0.5:80",
       "Reject stale Fake DNS TCP target without an active domain mapping", ""},
      {"private dns", "203.0.113.9", 853, "tcp-reject-private-dns", "203.0.113.9:853",
       "Reject private DNS over TCP inside mobile TUN because block_private_dns is enabled", ""},
      {"policy reject", "203.0.113.10", 80, "tcp-reject", "203.0.113.10:80", "TCP stream rejected by policy", "Reject"},
  };
  TunProxyConfig config;
  config.block_private_dns = true;
  policy::PolicyConfig reject;
  reject.mode = policy::ProxyMode::Rule;
  reject.default_action = policy::RuleAction::reject();
  Running r(config, reject);
  std::uint16_t src = 41000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = r.client(c.dst, c.port, src++);
    ASSERT_TRUE(app.handshake());
    auto d = r.events->decision(c.action, c.target);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->explanation, c.explanation);
    EXPECT_EQ(d->default_action, c.default_action);
    EXPECT_FALSE(d->matched_rule_id);
    EXPECT_TRUE(app.reset_seen());  // the dropped stream resets the app
  }
  EXPECT_EQ(r.counter("tcp.dns_privacy.block"), 1u);
  EXPECT_EQ(r.counter("tcp.dns_privacy.doh_block"), 1u);
  EXPECT_EQ(inside(r.engine).tcp_sessions()->size(), 0u);
  EXPECT_EQ(inside(r.engine).nat_table()->len(), 0u);
}

TEST(TunEngineScreening, SessionLimitZeroDropsEveryStream) {
  quorb::test::LogCapture log(named_logger("quorb_sdk::tun_proxy"));
  TunProxyConfig config;
  config.max_tcp_sessions = 0;
  Running r(config);
  auto app = r.client("203.0.113.20", 80);
  ASSERT_TRUE(app.handshake());
  EXPECT_TRUE(app.reset_seen());
  auto lines = log.wait_for("max sessions reached");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "quorb_sdk::tun_proxy [warning] dropping TCP stream because max sessions reached: 0/0");
  EXPECT_TRUE(r.events->events().empty());
}

// One TCP relay, NAT entry, failed target, fake address and QUIC mark of each kind.
struct Seeded {
  std::shared_ptr<StopSender> relay = std::make_shared<StopSender>();
};

Seeded seed_tables(TunProxyEngine& engine) {
  Seeded s;
  auto in = inside(engine);
  in.tcp_sessions()->insert({"198.19.0.2", 40000, "203.0.113.1", 80, "tcp"},
                            detail::TcpSessionEntry{std::chrono::steady_clock::now(), 0, 0, s.relay, 80, true});
  in.nat_table()->upsert({"a", 1, "b", 2, "tcp"}, "b", 2);
  in.failed_targets()->record("shadowsocks:a.test:1", 15s);
  in.fake_ip_pool()->address_for("x.test");
  in.quic_degrade()->mark("203.0.113.4:443", 60s, nullptr);
  in.quic_failures()->record_failure("203.0.113.4:443", QuicFailureKind::Timeout, 1);
  return s;
}

TEST(TunEngineBoundary, FiguresAndDrainForASwitch) {
  Running r;
  const auto seeded = seed_tables(r.engine);
  r.engine.apply_rule_set(policy::RuleSet{"s", {}});
  const auto f = r.engine.figures();
  EXPECT_TRUE(f.running);
  EXPECT_EQ(f.tcp_flows, 1u);
  EXPECT_EQ(f.nat_entries, 1u);
  EXPECT_EQ(f.udp_flows, 0u);
  EXPECT_EQ(f.quic_degraded_targets, 1u);
  EXPECT_EQ(f.quic_relay_health_targets, 1u);
  EXPECT_EQ(f.active_rule_sets, 1u);

  const auto generation = r.engine.figures().udp_bridge_generation;
  const auto d = r.engine.drain();
  EXPECT_EQ(d.tcp_sessions, 1u);
  EXPECT_EQ(d.nat_entries, 1u);
  EXPECT_EQ(d.failed_targets, 1u);
  EXPECT_EQ(d.quic_degraded_targets, 1u);
  EXPECT_EQ(d.quic_relay_health_targets, 1u);
  // The relay was told to end; the tables are empty, fake addresses stay.
  EXPECT_TRUE(seeded.relay->signal()->stop_requested());
  const auto after = r.engine.figures();
  EXPECT_EQ(after.tcp_flows + after.nat_entries + after.quic_degraded_targets + after.quic_relay_health_targets, 0u);
  EXPECT_EQ(inside(r.engine).failed_targets()->size(), 0u);
  EXPECT_EQ(inside(r.engine).fake_ip_pool()->size(), 1u);
  EXPECT_EQ(after.udp_bridge_generation, generation + 1);
  EXPECT_EQ(r.counter("udp_bridge.reset"), 1u);
  // The run goes on.
  EXPECT_TRUE(r.engine.is_running());
  EXPECT_EQ(r.engine.drain().tcp_sessions, 0u);
}

TEST(TunEngineBoundary, StopDrainsTheRunAndKeepsFailedTargets) {
  Running r;
  const auto seeded = seed_tables(r.engine);
  ASSERT_TRUE(r.engine.stop());
  EXPECT_TRUE(seeded.relay->signal()->stop_requested());
  const auto f = r.engine.figures();
  EXPECT_FALSE(f.running);
  EXPECT_EQ(f.tcp_flows + f.nat_entries + f.quic_degraded_targets + f.quic_relay_health_targets, 0u);
  EXPECT_EQ(inside(r.engine).fake_ip_pool()->size(), 0u);
  EXPECT_EQ(inside(r.engine).failed_targets()->size(), 1u);
  EXPECT_EQ(r.counter("udp_bridge.reset"), 0u);
}

TEST(TunEngineBoundary, HotUpdateSwapsOutboundAndPolicy) {
  Running r;
  r.engine.set_proxy_mode(policy::ProxyMode::Direct);
  const auto generation = r.engine.figures().udp_bridge_generation;
  struct Case {
    HotUpdateStrategy strategy;
    std::uint16_t port;
    std::uint64_t resets;
  };
  for (const auto& c : {Case{HotUpdateStrategy::CloseExisting, 2, 0}, Case{HotUpdateStrategy::PreserveExisting, 3, 1}}) {
    SCOPED_TRACE(c.port);
    r.engine.hot_update({closed_port_connector(c.port), global_policy(), std::nullopt, c.strategy});
    EXPECT_EQ(r.engine.connector()->server_port(), c.port);
    // The mode set at run time is gone with the new policy.
    EXPECT_EQ(inside(r.engine).policy()->read([](const policy::PolicyEngine& e) { return e.config().mode; }),
              policy::ProxyMode::Global);
    EXPECT_FALSE(inside(r.engine).datagram_factory()->get());
    // Only PreserveExisting resets the UDP bridges (CloseExisting follows a drain).
    EXPECT_EQ(r.engine.figures().udp_bridge_generation, generation + c.resets);
    EXPECT_EQ(r.counter("udp_bridge.reset"), c.resets);
  }
  EXPECT_TRUE(r.engine.is_running());
}

TEST(TunEngineLifecycle, StartStopStartKeepsFailedTargets) {
  Running r;
  inside(r.engine).failed_targets()->record("shadowsocks:a.test:1", 15s);
  inside(r.engine).nat_table()->upsert({"a", 1, "b", 2, "tcp"}, "b", 2);
  inside(r.engine).fake_ip_pool()->address_for("x.test");
  const auto generation = inside(r.engine).udp_bridge_generation();
  auto again = r.engine.start(runtime().executor(), PacketReceiver(), PacketSender());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid tun state: TUN proxy engine is already running");
  ASSERT_TRUE(r.engine.stop());
  auto twice = r.engine.stop();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "invalid tun state: TUN proxy engine is not running");
  EXPECT_EQ(inside(r.engine).udp_bridge_generation(), generation + 1);
  EXPECT_EQ(r.counter("udp_bridge.reset"), 0u);
  EXPECT_EQ(inside(r.engine).nat_table()->len(), 0u);
  EXPECT_EQ(inside(r.engine).fake_ip_pool()->size(), 0u);
  EXPECT_TRUE(inside(r.engine).failed_targets()->is_failed("shadowsocks:a.test:1", 15s));
  // The proxy mode set while stopped is the one the next run decides with.
  r.engine.set_proxy_mode(policy::ProxyMode::Direct);
  r.start();
  EXPECT_TRUE(r.engine.is_running());
  EXPECT_TRUE(inside(r.engine).failed_targets()->is_failed("shadowsocks:a.test:1", 15s));
  EXPECT_EQ(inside(r.engine).policy()->read([](const policy::PolicyEngine& e) { return e.config().mode; }),
            policy::ProxyMode::Direct);
  r.engine.request_udp_bridge_reset();
  EXPECT_EQ(r.counter("udp_bridge.reset"), 1u);
}

TEST(TunEngineFailedTargets, OneKeyPerWay) {
  // Through the connector (a node port where nothing listens).
  Running via_node;
  auto a = via_node.client("203.0.113.30", 80, 42000);
  ASSERT_TRUE(a.handshake());
  ASSERT_TRUE(via_node.events->error_containing("TCP relay failed for 203.0.113.30:80: connect failed"));
  EXPECT_TRUE(inside(via_node.engine).failed_targets()->is_failed("shadowsocks:203.0.113.30:80", 15s));
  auto b = via_node.client("203.0.113.30", 80, 42001);
  ASSERT_TRUE(b.handshake());
  auto fast = via_node.events->error_containing("TCP relay fast-failed for 203.0.113.30:80: target is in failed cache");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->source, "tun.tcp_relay");
  ASSERT_TRUE(via_node.events->error_containing("TCP relay failed for 203.0.113.30:80: connect failed: target is in "
                                                "failed cache"));
  EXPECT_EQ(via_node.counter("tcp.failed_target_cache_hit"), 1u);

  // Through the SOCKS5 bridge: its own key, so the node's failure does not count.
  TunProxyConfig bridge;
  bridge.local_proxy_bridge_addr = "127.0.0.1:1";
  Running via_bridge(bridge);
  auto c = via_bridge.client("203.0.113.30", 80, 42002);
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(via_bridge.events->error_containing("TCP relay failed for 203.0.113.30:80: connect failed"));
  EXPECT_TRUE(inside(via_bridge.engine).failed_targets()->is_failed("local_proxy:203.0.113.30:80", 15s));
  EXPECT_FALSE(inside(via_bridge.engine).failed_targets()->is_failed("shadowsocks:203.0.113.30:80", 15s));
  auto d = via_bridge.client("203.0.113.30", 80, 42003);
  ASSERT_TRUE(d.handshake());
  auto bridge_fast = via_bridge.events->error_containing("TCP bridge fast-failed for 203.0.113.30:80");
  ASSERT_TRUE(bridge_fast);
  EXPECT_EQ(bridge_fast->source, "tun.tcp_bridge");
}

TEST(TunEngineDirect, FailedDirectConnectCountsAndRecordsNothing) {
  Running r({}, [] {
    policy::PolicyConfig p;
    p.mode = policy::ProxyMode::Direct;
    return p;
  }());
  // A fake IP for "localhost": the direct dial resolves it and is refused at once.
  inside(r.engine).fake_ip_pool()->address_for("localhost");
  auto app = r.client("198.18.0.1", 1, 43000);
  ASSERT_TRUE(app.handshake());
  ASSERT_TRUE(r.events->error_containing("TCP relay failed for localhost:1: connect failed"));
  auto established = r.events->wait_for([](const telemetry::SdkEvent& e) {
    return std::holds_alternative<telemetry::SdkEvent::ConnectionEstablished>(e.value);
  });
  ASSERT_TRUE(established);
  EXPECT_EQ(std::get<telemetry::SdkEvent::ConnectionEstablished>(established->value).protocol, "direct");
  auto start = r.events->decision("tcp-direct-start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->explanation, "TCP relay start via direct");
  EXPECT_EQ(inside(r.engine).failed_targets()->size(), 0u);
  auto snap = r.stats->snapshot();
  EXPECT_EQ(snap.counters["tcp_connections_total"], 1u);
  EXPECT_EQ(snap.gauges["tcp_connections_active"], 0);
}

// ---- QUIC fast reject and the response queue ----

Bytes quic_packet() {
  const Bytes payload(1200, 0xc3);
  return netstack::build_udp_packet(endpoint("198.19.0.2", 50000), endpoint("203.0.113.5", 443), payload);
}

TEST(TunEngineQuic, FastRejectFullQueueAndClosedQueue) {
  TunProxyConfig config;
  config.block_quic_udp = true;
  // Response queue of one packet: the first reply fills it.
  auto stats = std::make_shared<telemetry::SdkStats>();
  auto events = std::make_shared<EventLog>();
  TunProxyEngine engine(config, closed_port_connector(), global_policy());
  engine.set_stats(stats);
  auto registry = std::make_shared<telemetry::ListenerRegistry>();
  registry->add(events);
  engine.set_listeners(registry);
  auto feed = make_packet_queue(16);
  auto response = make_packet_queue(1);
  ASSERT_TRUE(engine.start(runtime().executor(), std::move(feed.receiver), std::move(response.sender)));
  for (int i = 0; i < 2; ++i) {
    Bytes p = quic_packet();
    ASSERT_TRUE(feed.sender.try_send(p));
  }
  auto d = events->decision("udp-quic-block");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->target, "203.0.113.5:443");
  EXPECT_EQ(d->explanation, "QUIC UDP is fast-rejected with ICMP unreachable so clients fall back to TCP");
  auto counter = [&](const char* n) { return stats->snapshot().counters["protocol." + std::string(n)]; };
  for (int i = 0; i < 200 && counter("mobile.tun.write_dropped") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counter("udp.quic"), 2u);
  EXPECT_EQ(counter("udp.quic.block"), 2u);
  EXPECT_EQ(counter("udp.quic.fast_reject"), 2u);
  EXPECT_EQ(counter("mobile.tun.quic_fast_reject_sent"), 1u);
  EXPECT_EQ(counter("mobile.tun.response_queue_full"), 1u);
  EXPECT_EQ(counter("mobile.tun.write_dropped"), 1u);
  auto reply = response.receiver.try_receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 56u);
  EXPECT_EQ((*reply)[9], 1);  // ICMP
  // Nothing reached the stack.
  EXPECT_EQ(inside(engine).stack()->counters().packets_in.load(), 0u);

  // The app's end of the response queue gone: the egress ends, counted once.
  response.receiver = PacketReceiver();
  Bytes ping = netstack::build_tcp_packet({endpoint("198.19.0.2", 50001), endpoint("203.0.113.6", 80), 1, 0,
                                           netstack::kSyn, 1000, {}, {}});
  ASSERT_TRUE(feed.sender.try_send(ping));
  for (int i = 0; i < 200 && counter("mobile.tun.response_queue_closed") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counter("mobile.tun.response_queue_closed"), 1u);
  ASSERT_TRUE(engine.stop());
}

// Descriptor mode on a utun socket: frames of 4 bytes or fewer are skipped,
// a 5-byte frame's 1-byte packet is rejected before the stack, an oversized
// frame is dropped and counted, and a QUIC packet's reply goes out through
// the writer in a utun frame; nothing reaches the stack.
TEST(TunEngineQuic, DescriptorFramesShortOversizedAndQuicReply) {
  TunProxyConfig config;
  config.block_quic_udp = true;
  auto stats = std::make_shared<telemetry::SdkStats>();
  TunProxyEngine engine(config, closed_port_connector(), global_policy());
  engine.set_stats(stats);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_TRUE(engine.start_with_utun_fd(runtime().executor(), ::dup(pair[0]), ::dup(pair[0])));
  ::close(pair[0]);
  const int app = pair[1];
  auto frame = [](std::size_t n, std::uint8_t fill) {
    Bytes f(n, fill);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) f[i] = i == 3 ? 2 : 0;
    return f;
  };
  Bytes quic = frame(4, 0);
  Bytes packet = quic_packet();
  quic.insert(quic.end(), packet.begin(), packet.end());
  for (const Bytes& f : {frame(0, 0), frame(3, 0), frame(4, 0), frame(5, 0x45), frame(4 + 1501, 0x45), quic})
    ASSERT_EQ(::send(app, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  pollfd p{app, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  std::uint8_t reply[2048];
  const ssize_t n = ::recv(app, reply, sizeof reply, 0);
  ASSERT_EQ(n, 60);
  EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(reply[4 + 9], 1);  // ICMP
  auto counter = [&](const char* name) { return stats->snapshot().counters["protocol." + std::string(name)]; };
  for (int i = 0; i < 400 && counter("mobile.tun.ingress_error") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counter("mobile.tun.ingress_error"), 1u);  // the oversized frame
  EXPECT_EQ(counter("udp.quic.fast_reject"), 1u);
  EXPECT_EQ(counter("mobile.tun.quic_fast_reject_sent"), 1u);
  EXPECT_EQ(counter("mobile.tun.direct_io_quic_fast_reject_sent"), 1u);
  EXPECT_EQ(counter("mobile.tun.direct_io_read_packets"), 0u);
  EXPECT_EQ(inside(engine).stack()->counters().packets_in.load(), 0u);
  ASSERT_TRUE(engine.stop());
  ::close(app);
}

// The descriptor ingress thread pauses 10 ms after an oversized frame. A stop
// in that pause returns only once the thread has let go of the run's stack,
// so the runtime can end right after it: the stack is never freed by that
// thread after its runtime's timers are gone.
TEST(TunEngineLifecycle, StopWaitsForTheDescriptorIngressToLetGo) {
  std::weak_ptr<netstack::NetStack> stack;
  {
    NamedRuntime rt("quorb-tun-exit", 1);
    auto stats = std::make_shared<telemetry::SdkStats>();
    TunProxyEngine engine(TunProxyConfig{}, closed_port_connector(), global_policy());
    engine.set_stats(stats);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(engine.start_with_utun_fd(rt.executor(), ::dup(pair[0]), ::dup(pair[0])));
    ::close(pair[0]);
    Bytes oversized(4 + 1501, 0x45);
    oversized[0] = oversized[1] = oversized[2] = 0;
    oversized[3] = 2;
    ASSERT_EQ(::send(pair[1], oversized.data(), oversized.size(), 0), static_cast<ssize_t>(oversized.size()));
    auto errors = [&] { return stats->snapshot().counters["protocol.mobile.tun.ingress_error"]; };
    for (int i = 0; i < 5000 && errors() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(errors(), 1u);
    stack = inside(engine).stack();
    ASSERT_TRUE(engine.stop());
    ::close(pair[1]);
  }
  EXPECT_TRUE(stack.expired());
}

// The write descriptor is let go by the ingress thread and by the egress task
// on the runtime's worker, whichever ends last. With that worker held up at
// the stop, the egress task ends last: the stop still returns only once the
// descriptor is closed, so an app that closes its own TUN descriptor after the
// stop has none of it left in the library.
TEST(TunEngineLifecycle, StopReturnsWithTheWriteDescriptorClosed) {
  NamedRuntime rt("quorb-tun-busy", 1);
  TunProxyEngine engine(TunProxyConfig{}, closed_port_connector(), global_policy());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string target = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", pair[0])).string();
  ASSERT_TRUE(engine.start_with_utun_fd(rt.executor(), ::dup(pair[0]), ::dup(pair[0])));
  ::close(pair[0]);
  auto open_dups = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == target) ++n;
    }
    return n;
  };
  ASSERT_EQ(open_dups(), 2);
  std::promise<void> busy;
  auto busy_started = busy.get_future();
  asio::post(rt.executor(), [&busy] {
    busy.set_value();
    std::this_thread::sleep_for(300ms);  // a worker held up elsewhere
  });
  busy_started.wait();
  ASSERT_TRUE(engine.stop());
  EXPECT_EQ(open_dups(), 0);
  ::close(pair[1]);
}

// Packets the pre-parser refuses never reach the stack; the UDP ones are
// counted by reason, the rest count nothing, and the ingress goes on.
TEST(TunEngineQueued, PreparseRejectsAreDroppedAndCounted) {
  Running r;
  const Bytes hi = {'h', 'i'};
  auto udp = [&] { return netstack::build_udp_packet(endpoint("198.19.0.2", 50000), endpoint("203.0.113.5", 5000), hi); };
  struct Case {
    const char* name;
    Bytes packet;
    const char* counter;  // nullptr: counts nothing
  };
  std::vector<Case> cases;
  Bytes length = udp();
  store_be16(&length[24], 11);  // UDP length beyond the IPv4 total length
  cases.push_back({"length", length, "udp.preparse_reject.length"});
  Bytes fragment = udp();
  fragment[6] = 0x20;  // more fragments
  cases.push_back({"fragment", fragment, "udp.preparse_reject.fragment"});
  Bytes checksum = udp();
  checksum.back() ^= 0x01;
  cases.push_back({"checksum", checksum, "udp.preparse_reject.checksum"});
  cases.push_back({"ipv6", netstack::build_udp_packet(endpoint("2001:2::2", 50000), endpoint("2001:db8::5", 5000), hi),
                   "udp.preparse_reject.ipv6"});
  cases.push_back({"version", Bytes{0x50}, nullptr});
  Bytes short_tcp = netstack::build_tcp_packet(
      {endpoint("198.19.0.2", 50001), endpoint("203.0.113.6", 80), 1, 0, netstack::kSyn, 1000, {}, {}});
  short_tcp.resize(30);
  store_be16(&short_tcp[2], 30);
  cases.push_back({"short tcp", short_tcp, nullptr});
  for (auto& c : cases) ASSERT_TRUE(r.feed.try_send(c.packet)) << c.name;
  // A sound packet after them: the ingress went on, and only it reached the stack.
  Bytes good = udp();
  ASSERT_TRUE(r.feed.try_send(good));
  auto& in = inside(r.engine).stack()->counters().packets_in;
  for (int i = 0; i < 500 && in.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(in.load(), 1u);
  for (auto& c : cases) {
    if (c.counter) {
      EXPECT_EQ(r.counter(c.counter), 1u) << c.name;
    }
  }
  // The sound datagram's exchange (to the node's closed port) ends before
  // the engine does, so no task of it outlives the test.
  EXPECT_TRUE(r.events->error_containing("UDP relay failed for 203.0.113.5:5000"));
}

// Four SYNs from the client's address to 203.0.113.6:80, from ports first..first+3.
std::vector<Bytes> four_syns(std::uint16_t first) {
  std::vector<Bytes> syns;
  for (std::uint16_t port = first; port < first + 4; ++port)
    syns.push_back(netstack::build_tcp_packet(
        {endpoint("198.19.0.2", port), endpoint("203.0.113.6", 80), 1, 0, netstack::kSyn, 1000, {}, {}}));
  return syns;
}

// The stack's answers to a batch of SYNs reach a response queue of one that
// the app never drains: the first goes in, every other one is counted as
// dropped on a full queue, none is lost from the counts.
TEST(TunEngineQueued, EgressBatchIntoAFullResponseQueue) {
  auto stats = std::make_shared<telemetry::SdkStats>();
  TunProxyEngine engine(TunProxyConfig{}, closed_port_connector(), global_policy());
  engine.set_stats(stats);
  auto feed = make_packet_queue(16);
  auto response = make_packet_queue(1);
  ASSERT_TRUE(engine.start(runtime().executor(), std::move(feed.receiver), std::move(response.sender)));
  auto syns = four_syns(50010);
  ASSERT_EQ(*feed.sender.try_send_batch(syns), 4u);
  auto counter = [&](const char* n) { return stats->snapshot().counters["protocol." + std::string(n)]; };
  for (int i = 0; i < 400 && counter("mobile.tun.response_queue_full") < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(engine.stop());
  const auto egress = counter("mobile.tun.egress_packets");
  EXPECT_GE(egress, 4u);
  EXPECT_EQ(counter("mobile.tun.response_queue_full"), egress - 1);
  EXPECT_EQ(counter("mobile.tun.write_dropped"), egress - 1);
  EXPECT_EQ(counter("mobile.tun.response_queue_closed"), 0u);
  EXPECT_EQ(response.receiver.size(), 1u);
}

// Buffers handed back through the queues (the stack's spent input for the
// app's feed, the app's polled responses for the engine) are freed once the
// engine has had no packets for a while.
TEST(TunEngineQueued, SpentBuffersGoWhenTheEngineIsIdle) {
  TunProxyEngine engine(TunProxyConfig{}, closed_port_connector(), global_policy());
  auto feed = make_packet_queue(16);
  auto response = make_packet_queue(16);
  ASSERT_TRUE(engine.start(runtime().executor(), std::move(feed.receiver), std::move(response.sender)));
  auto syns = four_syns(50020);
  ASSERT_EQ(*feed.sender.try_send_batch(syns), 4u);
  std::uint8_t out[2048];
  bool kept = false;
  const auto limit = std::chrono::steady_clock::now() + kSpentBufferIdle * 3;
  while (std::chrono::steady_clock::now() < limit) {
    while (response.receiver.try_receive_into(out)) {
    }
    const bool spent = feed.sender.has_spent() || response.receiver.has_spent();
    kept = kept || spent;
    if (kept && !spent) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(feed.sender.has_spent());
  EXPECT_FALSE(response.receiver.has_spent());
  ASSERT_TRUE(engine.stop());
}

// A stop ends the ingress however it waits for the app's packets (idle from
// the start, or in its first wait after traffic): the feed queue closes, so
// the app's next send sees it closed.
TEST(TunEngineQueued, StopEndsTheIngressWait) {
  for (const bool traffic : {false, true}) {
    SCOPED_TRACE(traffic ? "after traffic" : "idle from the start");
    TunProxyEngine engine(TunProxyConfig{}, closed_port_connector(), global_policy());
    auto feed = make_packet_queue(16);
    auto response = make_packet_queue(16);
    ASSERT_TRUE(engine.start(runtime().executor(), std::move(feed.receiver), std::move(response.sender)));
    if (traffic) {
      auto syns = four_syns(50030);
      ASSERT_EQ(*feed.sender.try_send_batch(syns), 4u);
      for (int i = 0; i < 400 && response.receiver.size() < 4; ++i) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(response.receiver.size(), 4u);
    } else {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(engine.stop());
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {
      Bytes probe(20, 0);
      auto sent = feed.sender.try_send(probe);
      closed = !sent && sent.error() == QueueStatus::Closed;
      if (!closed) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(closed);
  }
}

// Responses the app gives back carry later responses: the engine hands
// their buffers to the stack, which builds its next packets in them.
TEST(TunEngineQueued, ResponseBuffersGivenBackCarryLaterResponses) {
  TunProxyEngine engine(TunProxyConfig{}, closed_port_connector(), global_policy());
  auto feed = make_packet_queue(16);
  auto response = make_packet_queue(64);
  ASSERT_TRUE(engine.start(runtime().executor(), std::move(feed.receiver), std::move(response.sender)));
  // Given back with a capacity no packet is built with: a response in a
  // buffer of that capacity went out in one of them.
  constexpr std::size_t kMarked = 1777;
  bool reused = false;
  for (std::uint16_t round = 0; round < 8 && !reused; ++round) {
    auto syns = four_syns(static_cast<std::uint16_t>(50100 + 4 * round));
    ASSERT_EQ(*feed.sender.try_send_batch(syns), 4u);
    // Each SYN is answered: a SYN-ACK (the reset after the failed connect may follow).
    std::vector<Bytes> answers;
    std::size_t syn_acks = 0;
    for (int i = 0; i < 400 && syn_acks < 4; ++i) {
      const std::size_t from = answers.size();
      if (!response.receiver.try_receive_batch(answers, 64)) std::this_thread::sleep_for(5ms);
      for (std::size_t k = from; k < answers.size(); ++k) {
        auto parsed = netstack::preparse_packet(answers[k]);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(netstack::transport_checksum(parsed->source, parsed->destination, 6,
                                               ByteView(answers[k]).subspan(20)),
                  0);
        if (answers[k][33] == (netstack::kSyn | netstack::kAck)) ++syn_acks;
        reused = reused || answers[k].capacity() == kMarked;
      }
    }
    ASSERT_EQ(syn_acks, 4u);
    for (Bytes& b : answers) b.reserve(kMarked);
    response.receiver.give_back(answers);
  }
  EXPECT_TRUE(reused);
  ASSERT_TRUE(engine.stop());
}

// ---- the SOCKS5 bridge against a scripted local proxy ----

// Accepts one client, reads the greeting (3 bytes) and answers method_reply;
// then reads the request and answers connect_reply. Gives what it read.
asio::awaitable<std::string> scripted_socks5(asio::ip::tcp::acceptor& acceptor, std::string method_reply,
                                             std::string connect_reply) {
  std::string got(3, '\0');
  try {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(got), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(method_reply), asio::use_awaitable);
    if (method_reply != std::string("\x05\x00", 2)) co_return got;
    std::string head(5, '\0');
    co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
    std::string rest(static_cast<unsigned char>(head[4]) + 2, '\0');
    co_await asio::async_read(socket, asio::buffer(rest), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(connect_reply), asio::use_awaitable);
    got += head + rest;
  } catch (const std::exception&) {
    // The client gave up early.
  }
  co_return got;
}

// socks5_bridge_connect against scripted_socks5: the error text ("" for a
// stream) and what the script read.
asio::awaitable<std::string> bridge_client(std::uint16_t port, std::size_t host_len) {
  const std::string host(host_len, 'h');
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  auto stream = co_await socks5_bridge_connect(addr, host, 8080);
  std::string text = stream ? std::string() : stream.error().to_string();
  co_return text;
}

asio::awaitable<std::pair<std::string, std::string>> bridge_exchange(std::string method_reply,
                                                                     std::string connect_reply, std::size_t host_len) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto both = co_await (scripted_socks5(acceptor, method_reply, connect_reply) && bridge_client(port, host_len));
  std::pair<std::string, std::string> out(std::get<1>(both), std::get<0>(both));
  co_return out;
}

struct BridgeCase {
  const char* name;
  std::string method_reply;
  std::string connect_reply;
  std::size_t host_len;
  const char* error;  // "" for success
};

TEST(TunSocks5Bridge, ScriptedAnswers) {
  const std::string ok("\x05\x00", 2);
  const std::string v4_reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
  const std::string domain_reply = std::string("\x05\x00\x00\x03\x03", 5) + "abc" + std::string("\x00\x50", 2);
  const BridgeCase cases[] = {
      {"ipv4 reply", ok, v4_reply, 10, ""},
      {"domain reply", ok, domain_reply, 10, ""},
      {"host of 255 bytes", ok, v4_reply, 255, ""},
      {"auth method 02", std::string("\x05\x02", 2), "", 10,
       "handshake failed: SOCKS5 bridge rejected auth method: [05, 02]"},
      {"connect refused", ok, std::string("\x05\x05\x00\x01", 4), 10,
       "handshake failed: SOCKS5 bridge connect failed reply=[05, 05, 00, 01]"},
      {"unknown address type", ok, std::string("\x05\x00\x00\x07", 4), 10,
       "handshake failed: SOCKS5 bridge returned unknown address type 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runtime().block_on(bridge_exchange(c.method_reply, c.connect_reply, c.host_len));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, c.error);
    if (!*c.error) {
      const std::string host(c.host_len, 'h');
      EXPECT_EQ(result->second, std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(c.host_len) + host +
                                    std::string("\x1f\x90", 2));
    }
  }
}

TEST(TunSocks5Bridge, HostOf256BytesIsAConfigError) {
  auto result = runtime().block_on(bridge_exchange(std::string("\x05\x00", 2), "", 256));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, "config error: target host too long for SOCKS5 bridge: " + std::string(256, 'h'));
}

}  // namespace
}  // namespace quorb::tun
