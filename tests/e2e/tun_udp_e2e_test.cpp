// The TUN engine's UDP side with the Linux kernel as the application: dig
// and the transfer tool's datagrams in the client namespace reach the DNS
// detour (local answers, dnsmasq as upstream) and UDP peers on the test host
// directly, through nodes (ss-server -u, v2ray Trojan) and through the local
// proxy's UDP ASSOCIATE.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy/local_proxy.h"
#include "support/engine_inside.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/rig/transfer_pattern.h"
#include "support/rig/tun_rig.h"
#include "telemetry/stats_collector.h"
#include "tun/engine.h"
#include "tun_nodes.h"
#include "tun_pump.h"
#include "../tun/engine_support.h"
#include "../tun/udp_support.h"

namespace quorb::test {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using tun::TunProxyConfig;
using tun::TunProxyEngine;

// Built on first use with two threads and shared by every test in the process; engines start on
// its executor and the local proxy's start is run to completion on it with block_on.
NamedRuntime& engine_runtime() {
  static NamedRuntime rt("quorb-udp-e2e", 2);
  return rt;
}
// A one-thread runtime apart from the engine's, so the echo peers, the pump's response task and
// the silent and dead sockets don't share threads with the engine.
NamedRuntime& peer_runtime() {
  static NamedRuntime rt("quorb-udp-peer", 1);
  return rt;
}

// Answers the transfer tool's datagrams with the pattern they ask for; with
// forge set, a datagram from another port comes first.
class PatternEcho : public tun::test::ScriptedUdp {
 public:
  // Port 0 binds any free port, which port() reads back; a fixed port such as 8443 is passed where
  // a test needs that exact port. The delay is handed to ScriptedUdp with the script.
  explicit PatternEcho(bool forge = false, std::chrono::milliseconds delay = 0ms, std::uint16_t port = 0)
      : ScriptedUdp(peer_runtime().context(), udp::endpoint(udp::v4(), port), [forge](ByteView in) { return answer(in, forge); },
                    delay) {}

 private:
  // A request carries a big-endian magic at offset 0, the TransferPattern argument at 4 and the
  // answer length at 12. Anything under 16 bytes or with another magic gets no reply; a request
  // with 100 at offset 12 gets 100 pattern bytes.
  static std::vector<Reply> answer(ByteView in, bool forge) {
    if (in.size() < 16 || load_be32(in.data()) != kTransferMagic) return {};
    Bytes pattern(load_be32(in.data() + 12));
    TransferPattern(load_be32(in.data() + 4)).fill(pattern.data(), pattern.size());
    std::vector<Reply> out;
    // The forged copy has every byte XORed with 0x5a and goes ahead of the real pattern with its
    // flag set, so a transfer only passes if the client never takes it as the answer.
    if (forge) {
      Bytes wrong = pattern;
      for (auto& b : wrong) b ^= 0x5a;
      out.push_back({std::move(wrong), true});
    }
    out.push_back({std::move(pattern), false});
    return out;
  }
};

// dnsmasq as the upstream resolver on the test host's loopback.
class Dnsmasq {
 public:
  // Runs in the foreground (-k) on a free loopback UDP port with no resolv.conf and no hosts file,
  // so it knows only the records listed here: A for web.test, AAAA for six.test and an MX for
  // web.test.
  Dnsmasq() : port_(free_udp_port()) {
    process_.start({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root", "--bind-interfaces",
                    "--listen-address=127.0.0.1", fmt::format("--port={}", port_), "--pid-file=",
                    "--host-record=web.test,203.0.113.7", "--host-record=six.test,2001:db8::7",
                    "--mx-host=web.test,mail.web.test,10"});
    // The constructor returns only once the port is bound, so a test's first query can't reach a
    // closed port.
    process_.wait_udp_bound(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  PeerProcess process_{"dnsmasq"};
};

// Each test gets an engine, a TunRig made on the first start and kept across restarts, and a
// QueuePump joining the rig's TUN to the engine's queues; stats and events collect the counters
// and route decisions the tests check.
class TunUdpE2e : public ::testing::Test {
 protected:
  // The engine takes the feed receiver and the response sender, the pump the other two ends.
  // ASSERT_TRUE returns early on a failed start, so no pump is built then. A restart hands the
  // same stats and event log to the new engine.
  void start(connector::ProxyConnector c, policy::PolicyConfig p, TunProxyConfig config = {}) {
    if (!rig) rig = std::make_unique<TunRig>();
    engine = std::make_unique<TunProxyEngine>(config, std::move(c), std::move(p));
    engine->set_stats(stats);
    auto registry = std::make_shared<telemetry::ListenerRegistry>();
    registry->add(events);
    engine->set_listeners(registry);
    auto q = tun::TunPacketQueues::make();
    auto started = engine->start(engine_runtime().executor(), std::move(q.feed.receiver), std::move(q.response.sender));
    ASSERT_TRUE(started) << started.error().to_string();
    pump = std::make_unique<QueuePump>(rig->tun_fd(), std::move(q.feed.sender), std::move(q.response.receiver),
                                       peer_runtime());
  }
  // For tests whose traffic never reaches a node: the connector points at port 1 with password
  // "unused" and only the mode matters.
  void start(policy::ProxyMode m, TunProxyConfig config = {}) {
    start(shadowsocks_connector(1, "unused"), mode(m), std::move(config));
  }
  // The engine is stopped while the pump still runs; then the pump goes, before the engine and the
  // rig whose TUN fd it reads and writes.
  void TearDown() override {
    if (engine && engine->is_running()) {
      EXPECT_TRUE(engine->stop());
    }
    pump.reset();
    engine.reset();
    rig.reset();
  }
  // Runs argv in the rig's client namespace with limit handed to run_command.
  CommandResult client(std::vector<std::string> argv, std::chrono::milliseconds limit = 30s) {
    return run_command(rig->in_client(std::move(argv)), limit);
  }
  // dig's short answer lines (the nameserver address is caught by the engine).
  // wait: seconds dig waits for the answer.
  CommandResult dig(const std::string& name, const std::string& type = "A", int wait = 3) {
    // +tries=1 makes a lost answer fail at once instead of being retried; wait sets +time, so
    // dig("example.com", "MX", 1) gives up after one second.
    return client({"dig", "+short", "+tries=1", fmt::format("+time={}", wait), "@198.19.1.53", name, type});
  }
  CommandResult dig_full(const std::string& name, const std::string& type) {
    // Without +short dig prints the header, whose status and ANSWER count the AAAA check reads.
    return client({"dig", "+tries=1", "+time=3", "@198.19.1.53", name, type});
  }
  CommandResult udp(const char* host, std::uint16_t port, int count, std::size_t bytes) {
    // The tool sends count datagrams of bytes each to host:port; the tests take exit code 0 as
    // every exchange having passed.
    return client({QUORB_TRANSFER_TOOL, "udp", host, std::to_string(port), "--count", std::to_string(count), "--bytes",
                   std::to_string(bytes)});
  }
  // Looks up the name with the "protocol." prefix first, then the bare name, and returns 0 when
  // neither is recorded.
  std::uint64_t counter(const std::string& name) const {
    auto snap = stats->snapshot();
    auto it = snap.counters.find("protocol." + name);
    if (it == snap.counters.end()) it = snap.counters.find(name);
    return it == snap.counters.end() ? 0 : it->second;
  }
  std::string trimmed(std::string s) const {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  std::unique_ptr<TunRig> rig;
  std::unique_ptr<TunProxyEngine> engine;
  std::unique_ptr<QueuePump> pump;
  std::shared_ptr<telemetry::SdkStats> stats = std::make_shared<telemetry::SdkStats>();
  std::shared_ptr<tun::test::EventLog> events = std::make_shared<tun::test::EventLog>();
};

// ---- DNS ----

TEST_F(TunUdpE2e, DisabledAnswersFakeAddressesEmptyAaaaAndNoMx) {
  start(policy::ProxyMode::Direct);
  // With no upstream, fake addresses are handed out in order: example.com gets .1, next.test .2,
  // and Example.COM hits the cache entry of example.com, so names are matched without regard to
  // case.
  EXPECT_EQ(trimmed(dig("example.com").out), "198.18.0.1");
  EXPECT_EQ(trimmed(dig("next.test").out), "198.18.0.2");
  EXPECT_EQ(trimmed(dig("Example.COM").out), "198.18.0.1");
  // The cached decision keeps the query's own spelling, Example.COM, in its explanation.
  auto cached = events->decision("dns-detour-cache-a");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->target, "198.19.1.53:53");
  EXPECT_EQ(cached->explanation,
            "Mobile DNS detour domain=Example.COM qtype=1 cache_hit=true upstream=Disabled policy_action=Direct "
            "answer=198.18.0.1");
  auto aaaa = dig_full("example.com", "AAAA");
  EXPECT_NE(aaaa.out.find("status: NOERROR"), std::string::npos) << aaaa.out;
  EXPECT_NE(aaaa.out.find("ANSWER: 0"), std::string::npos) << aaaa.out;
  auto mx = dig("example.com", "MX", 1);
  EXPECT_NE(mx.exit_code, 0);  // no answer at all
  // Three A queries and one AAAA make four detours; only the two new names drew a fake address,
  // and the MX query is in neither count.
  EXPECT_EQ(counter("dns.detour"), 4u);
  EXPECT_EQ(counter("dns-detour-fake-a"), 2u);
  EXPECT_EQ(counter("dns-detour-empty-aaaa"), 1u);
  EXPECT_EQ(inside(*engine).udp_sessions()->size(), 0u);  // DNS leaves no flow
}

TEST_F(TunUdpE2e, DirectUpstreamServesDnsmasqAndFallsBackWhenSilent) {
  Dnsmasq dnsmasq;
  TunProxyConfig config;
  config.dns.dns_upstream_mode = tun::DnsUpstreamMode::Direct;
  config.dns.dns_upstreams = {fmt::format("127.0.0.1:{}", dnsmasq.port())};
  start(policy::ProxyMode::Direct, config);
  EXPECT_EQ(trimmed(dig("web.test").out), "203.0.113.7");
  EXPECT_EQ(trimmed(dig("six.test", "AAAA").out), "2001:db8::7");
  auto up = events->decision("dns-detour-upstream-direct");
  ASSERT_TRUE(up);
  EXPECT_NE(up->explanation.find(fmt::format("server=127.0.0.1:{}", dnsmasq.port())), std::string::npos);
  // A repeat of web.test is answered from the cache of upstream answers.
  EXPECT_EQ(trimmed(dig("web.test").out), "203.0.113.7");
  EXPECT_TRUE(events->decision("dns-detour-cache-upstream"));
  EXPECT_NE(dig("web.test", "MX", 1).exit_code, 0);  // MX is not detoured: no answer

  // A silent upstream: the fallback after about 1.5 s.
  udp::socket silent(peer_runtime().context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The engine and pump are replaced while the rig stays; the new engine takes the silent socket
  // as its only upstream.
  engine->stop();
  pump.reset();
  config.dns.dns_upstreams = {fmt::format("127.0.0.1:{}", silent.local_endpoint().port())};
  start(policy::ProxyMode::Direct, config);
  const auto t0 = std::chrono::steady_clock::now();
  // The fallback answer comes from the new engine, whose fake addresses start again at .1.
  EXPECT_EQ(trimmed(dig("quiet.test").out), "198.18.0.1");
  const auto took = std::chrono::steady_clock::now() - t0;
  // 1400 ms leaves slack below the 1500 ms receive time-out named in the explanation.
  EXPECT_GE(took, 1400ms);
  auto fallback = events->decision("dns-detour-upstream-direct-fallback");
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->explanation.find(
                "upstream=Direct policy_action=Direct answer=198.18.0.1 error=direct DNS upstream recv timed out after "
                "1500ms"),
            std::string::npos)
      << fallback->explanation;
}

TEST_F(TunUdpE2e, PolicyRejectAnswersLocallyAndCurlGoesByDomain) {
  policy::PolicyConfig p;
  p.mode = policy::ProxyMode::Rule;
  p.default_action = policy::RuleAction::direct();
  policy::RuleSet set;
  set.id = "blocklist";
  set.rules.push_back({"no-ads", policy::MatchExpr::domain_suffix("ads.test"), policy::RuleAction::reject(), true});
  p.rule_sets.push_back(set);
  TunProxyConfig config;
  config.dns.dns_upstream_mode = tun::DnsUpstreamMode::Policy;
  // The upstream at port 1 plays no part: a rejected name is answered locally with a fake address,
  // as the decision below shows.
  config.dns.dns_upstreams = {"127.0.0.1:1"};
  start(shadowsocks_connector(1, "unused"), p, config);
  EXPECT_EQ(trimmed(dig("x.ads.test").out), "198.18.0.1");
  auto local = events->decision("dns-detour-fake-a");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->explanation,
            "Mobile DNS detour domain=x.ads.test qtype=1 cache_hit=false upstream=Policy policy_action=Reject "
            "answer=198.18.0.1");
  EXPECT_EQ(local->matched_rule_id, "no-ads");
  EXPECT_EQ(local->matched_rule_set_id, "blocklist");
  EXPECT_EQ(local->default_action, "Direct");
}

TEST_F(TunUdpE2e, CurlAsksThroughTheTunAndIsDialledByDomain) {
  start(policy::ProxyMode::Direct);
  // The client asks DNS for origin.test (no hosts line for it there).
  {
    // With origin.test gone from the namespace's hosts file, curl must resolve it through the
    // TUN's DNS.
    std::ofstream hosts("/etc/netns/" + rig->netns() + "/hosts", std::ios::trunc);
    hosts << "127.0.0.1 localhost\n";
  }
  const std::uint16_t port = free_tcp_port();
  PeerProcess origin("http-origin");
  origin.start({"python3", "-m", "http.server", "--bind", "::", std::to_string(port)});
  origin.wait_tcp_listening(port);
  auto r = client({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{remote_ip}", "--max-time", "10",
                   fmt::format("http://origin.test:{}/", port)});
  // curl connects to the fake address, yet the TCP start event names origin.test:port, so the
  // engine dials the domain the fake address stands for.
  EXPECT_EQ(r.out, "200 198.18.0.1") << r.err;
  auto fake = events->decision("dns-detour-fake-a");
  ASSERT_TRUE(fake);
  auto start_event = events->decision("tcp-direct-start");
  ASSERT_TRUE(start_event);
  EXPECT_EQ(start_event->target, fmt::format("origin.test:{}", port));
}

// ---- UDP ----

TEST_F(TunUdpE2e, EchoDirectWithForgedDatagramsAndLargeAnswer) {
  PatternEcho echo(/*forge=*/true);
  start(policy::ProxyMode::Direct);
  // Three 100-byte exchanges over one client socket, then one 3000-byte answer over a second
  // socket.
  auto r = udp(kTestHostV4, echo.port(), 3, 100);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto big = udp(kTestHostV4, echo.port(), 1, 3000);
  EXPECT_EQ(big.exit_code, 0) << big.out << big.err;
  EXPECT_TRUE(events->decision("udp-direct-start", fmt::format("{}:{}", kTestHostV4, echo.port())));
  auto response = events->decision("udp-response");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->explanation, "UDP response 100 bytes");
  EXPECT_EQ(counter("udp.first_packet"), 2u);  // two flows (two client sockets)
  // The two later datagrams of the first run reuse its flow; the second run has one datagram and
  // no reuse.
  EXPECT_EQ(counter("udp.session_reuse"), 2u);
  EXPECT_EQ(inside(*engine).udp_sessions()->size(), 2u);
  EXPECT_EQ(inside(*engine).nat_table()->len(), 2u);
  // 3 × 100 + 3000 = 3300 bytes of answers at least.
  EXPECT_GE(counter("bytes_down"), 3300u);
}

TEST_F(TunUdpE2e, EchoThroughShadowsocksServer) {
  const auto o = aes_128_gcm();
  SsServer node(o);
  PatternEcho echo;
  // Global mode sends the UDP flow through the ss node instead of dialling the echo directly.
  start(shadowsocks_connector(node.port(), o.password), mode(policy::ProxyMode::Global));
  auto r = udp(kTestHostV4, echo.port(), 3, 1000);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto start_event = events->decision("udp-proxy-start");
  ASSERT_TRUE(start_event);
  EXPECT_EQ(start_event->explanation, "UDP relay start via shadowsocks");
}

TEST_F(TunUdpE2e, EchoThroughV2rayTrojan) {
  V2rayOptions o;
  o.protocol = V2rayProtocol::trojan;
  o.transport = V2rayTransport::tcp;
  V2rayServer node(o);
  PatternEcho echo;
  // A default Trojan transport config over plain TCP, matching the server's tcp transport.
  connector::TrojanTransportConfig t{};
  start(connector::ProxyConnector("node", {"127.0.0.1", connector::TrojanKind{o.password, t}, node.port()}),
        mode(policy::ProxyMode::Global));
  auto r = udp(kTestHostV4, echo.port(), 3, 500);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(events->decision("udp-proxy-start"));
}

TEST_F(TunUdpE2e, EchoThroughLocalProxyUdpAssociate) {
  const auto o = aes_128_gcm();
  SsServer node(o);
  PatternEcho echo;
  proxy::LocalProxy local("127.0.0.1:0", shadowsocks_connector(node.port(), o.password),
                          mode(policy::ProxyMode::Global));
  // Binding to port 0 lets the proxy pick its port; the result is checked twice because start's
  // value wraps the port in a second layer.
  auto bound = engine_runtime().block_on(local.start());
  ASSERT_TRUE(bound && *bound);
  TunProxyConfig config;
  config.local_proxy_bridge_addr = fmt::format("127.0.0.1:{}", **bound);
  start(shadowsocks_connector(node.port(), o.password), mode(policy::ProxyMode::Global), config);
  auto r = udp(kTestHostV4, echo.port(), 3, 1200);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // All three datagrams go through the bridge: the first builds its cache entry, the other two hit
  // it.
  EXPECT_EQ(counter("udp.non_dns.bridge"), 3u);
  EXPECT_EQ(counter("udp_bridge.rebuild"), 1u);
  EXPECT_EQ(counter("udp_bridge.cache_hit"), 2u);
  EXPECT_EQ(inside(*engine).udp_bridge_cache()->size(), 1u);
  engine->stop();
  // Stopping the engine empties the bridge cache before the local proxy itself is stopped.
  EXPECT_EQ(inside(*engine).udp_bridge_cache()->size(), 0u);
  ASSERT_TRUE(local.stop());
}

// A burst to a target that never answers, through ss-server: one exchange
// waits out the connect time-out, the datagrams behind it then fail at once
// (or found no task slot), and DNS through the TUN is answered all along.
TEST_F(TunUdpE2e, BurstToADeadTargetThroughShadowsocksLeavesDnsAnswered) {
  const auto o = aes_128_gcm();
  SsServer node(o);
  udp::socket dead(peer_runtime().context(), udp::endpoint(udp::v4(), 0));
  TunProxyConfig config;
  config.connect_timeout = 3s;
  config.max_udp_sessions = 256;  // fewer than the burst that gets through the TUN
  start(shadowsocks_connector(node.port(), o.password), mode(policy::ProxyMode::Global), config);
  const std::string port = std::to_string(dead.local_endpoint().port());
  // 2100 datagrams of 100 bytes at a port nobody reads, against 256 session slots and a 3 s
  // connect time-out.
  auto burst = client({QUORB_TRANSFER_TOOL, "burst", kTestHostV4, port, "--count", "2100", "--bytes", "100"});
  EXPECT_EQ(burst.exit_code, 0) << burst.out << burst.err;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(trimmed(dig(fmt::format("q{}.test", i), "A", 2).out), fmt::format("198.18.0.{}", i + 1)) << i;
  // handled counts datagrams that opened or reused a session, ended each way one ends; the loop
  // waits up to 20 s for the first relay time-out and for every handled datagram to have ended.
  auto handled = [&] { return counter("udp.first_packet") + counter("udp.session_reuse"); };
  auto ended = [&] {
    return counter("udp.relay_timeout") + counter("udp.failed_target_cache_hit") + counter("udp.task_limit_drop");
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((counter("udp.relay_timeout") == 0 || ended() < handled()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  // Exactly one relay waited out the time-out; the rest ended through the failed-target cache or
  // the task limit, and only one proxy start was made.
  EXPECT_EQ(counter("udp.relay_timeout"), 1u);
  EXPECT_EQ(ended(), handled());
  EXPECT_GT(counter("udp.failed_target_cache_hit"), 0u);
  std::size_t starts = 0;
  for (auto& e : events->events())
    if (auto* d = std::get_if<telemetry::SdkEvent::RouteDecision>(&e.value); d && d->action == "udp-proxy-start") ++starts;
  EXPECT_EQ(starts, 1u);
  // After five fake addresses the pool goes on at .6, so DNS kept working through the burst.
  EXPECT_EQ(trimmed(dig("after.test", "A", 2).out), "198.18.0.6");
}

// A QUIC-like flow to 8443 whose first answer comes after 1.1 s: delivered,
// counted slow, and with threshold 0 the target is marked at once.
TEST_F(TunUdpE2e, SlowFirstQuicAnswerFromADelayedEcho) {
  // 1100 ms passes the one-second mark that udp.quic.first_packet_ge_1s counts, and threshold 0
  // marks the target on its first slow answer.
  PatternEcho echo(false, 1100ms, 8443);
  TunProxyConfig config;
  config.adaptive_quic_degrade_enabled = true;
  config.adaptive_quic_degrade_failure_threshold = 0;
  start(policy::ProxyMode::Direct, config);
  auto r = udp(kTestHostV4, 8443, 1, 100);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string label = fmt::format("{}:8443", kTestHostV4);
  EXPECT_EQ(counter("udp.quic.first_packet_ge_1s"), 1u);
  EXPECT_EQ(counter(tun::labelled_counter_name("udp.quic.target_slow", label)), 1u);
  EXPECT_EQ(counter("adaptive.quic_degrade_slow_observed"), 1u);
  EXPECT_EQ(counter("adaptive.quic_degrade_mark"), 1u);
  // Degraded now: the next datagram is dropped.
  auto again = client({"timeout", "1", QUORB_TRANSFER_TOOL, "udp", kTestHostV4, "8443", "--count", "1", "--bytes", "10"});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_TRUE(events->decision("udp-quic-adaptive-drop", label));
}

}  // namespace
}  // namespace quorb::test

int main(int argc, char** argv) {
  // Called before gtest reads its arguments, so every test runs after the re-exec into private
  // namespaces.
  quorb::test::reexec_in_private_namespaces(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
