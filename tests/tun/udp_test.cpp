// The engine's UDP loop with crafted datagrams on its queues: admission and
// the pressure reap, screening, the DNS detour with scripted upstreams and
// forged answers, QUIC blocking and degrade, the SOCKS5 UDP bridge with a
// scripted local proxy, CoilPath outcomes with a scripted factory, and a
// flood from many source ports.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "base/named_runtime.h"
#include "support/engine_inside.h"
#include "telemetry/stats_collector.h"
#include "tun/dns.h"
#include "tun/engine.h"
#include "engine_support.h"
#include "udp_support.h"

namespace quorb::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::endpoint;
using test::dns_query;
using test::EventLog;

// Built once, on first call, and shared by every engine in this file. A function-local static, so
// its first initialization is thread-safe, and it outlives each test's UdpRunning.
NamedRuntime& udp_runtime() {
  static NamedRuntime rt("quorb-udp-test", 2);
  return rt;
}
// The scripted peers (LocalUdp and ScriptedBridge) run their sockets' coroutines on this runtime's
// context, apart from the engine's runtime. Blocking waits on the test thread then never hold up a
// peer's replies.
NamedRuntime& peers() {
  static NamedRuntime rt("quorb-udp-peers", 1);
  return rt;
}

connector::ProxyConnector ss_connector(std::uint16_t port) {
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse("aes-128-gcm");
  return connector::ProxyConnector(
      "node", {"127.0.0.1", connector::ShadowsocksKind{{"node", "pw", *cipher}, std::nullopt}, port});
}

// A default PolicyConfig with only the mode changed.
policy::PolicyConfig with_mode(policy::ProxyMode m) {
  policy::PolicyConfig p;
  p.mode = m;
  return p;
}

// Ports as read from an answer packet the engine writes back. Its source port is the port the
// app's datagram was sent to, so tests check it against the original target port (53 for DNS).
struct UdpAnswer {
  std::uint16_t source_port = 0;       // the engine's answer comes from the datagram's destination
  std::uint16_t destination_port = 0;  // to the datagram's source
  Bytes payload;
};

// The payload of an IPv4 UDP packet.
std::optional<UdpAnswer> udp_answer(ByteView p) {
  // 28 bytes is the smallest IPv4 header (20) plus the UDP header (8). The high nibble of byte 0
  // must be version 4, and byte 9 (protocol) must be 17, UDP; anything else yields nullopt.
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return std::nullopt;
  // The IHL nibble counts 32-bit words: a first byte of 0x45 gives 5 × 4 = 20 bytes of IP header,
  // so the UDP header starts at offset 20.
  const std::size_t h = std::size_t(p[0] & 0x0f) * 4;
  // The UDP length field covers the 8-byte UDP header plus the payload: a 2-byte payload gives len
  // 10.
  const std::size_t len = load_be16(p.data() + h + 4);
  // A length below the header size, or one reaching past the end of the packet, rejects the packet
  // rather than reading out of bounds.
  if (len < 8 || h + len > p.size()) return std::nullopt;
  // Source port, destination port, then the payload from h + 8 to h + len. Any bytes past the UDP
  // length are left out.
  return UdpAnswer{load_be16(p.data() + h), load_be16(p.data() + h + 2),
                   Bytes(p.begin() + static_cast<std::ptrdiff_t>(h + 8), p.begin() + static_cast<std::ptrdiff_t>(h + len))};
}

// One running engine per test. It is wired to its own stats, an event log and a fresh pair of
// packet queues. The test keeps the feed's sender (packets from the app) and the response's
// receiver (packets back to the app).
struct UdpRunning {
  // Defaults: Direct mode, a connector to port 1, the system clock and no datagram factory. Tests
  // override only what they exercise.
  explicit UdpRunning(TunProxyConfig config = {}, policy::PolicyConfig policy = with_mode(policy::ProxyMode::Direct),
                      connector::ProxyConnector c = ss_connector(1), const Clock& clock = SystemClock::instance(),
                      std::optional<CoilPathDatagramFactory> factory = std::nullopt)
      : engine(std::move(config), std::move(c), std::move(policy), clock) {
    // Installed before start, so the first datagram already sees the scripted factory.
    if (factory) engine.with_datagram_factory(std::move(*factory));
    // Stats and listeners are set before start, so the counters and events of the very first
    // datagram are recorded.
    engine.set_stats(stats);
    auto registry = std::make_shared<telemetry::ListenerRegistry>();
    registry->add(events);
    engine.set_listeners(registry);
    // The engine takes the feed's receiver and the response's sender; the opposite ends stay here
    // for send() and answer().
    auto q = TunPacketQueues::make();
    feed = std::move(q.feed.sender);
    response = std::move(q.response.receiver);
    // EXPECT rather than ASSERT: a constructor cannot return out of the test, so a failed start is
    // reported and the test goes on to fail on its own checks.
    auto started = engine.start(udp_runtime().executor(), std::move(q.feed.receiver), std::move(q.response.sender));
    EXPECT_TRUE(started);
  }
  // Stops only a running engine, so a test that already called stop() (the CoilPath "stop" case)
  // does not stop it twice.
  ~UdpRunning() {
    if (engine.is_running()) (void)engine.stop();
  }
  // Every datagram comes from 198.19.0.2. try_send's result is ignored, so a full feed queue drops
  // the packet without notice; the flood test calls try_send itself and retries.
  void send(std::uint16_t src_port, const char* dst, std::uint16_t dst_port, ByteView payload) {
    Bytes packet = netstack::build_udp_packet(endpoint("198.19.0.2", src_port), endpoint(dst, dst_port), payload);
    (void)feed.try_send(packet);
  }
  // The next UDP answer to src_port within the limit.
  std::optional<UdpAnswer> answer(std::uint16_t src_port, std::chrono::milliseconds limit = 5000ms) {
    // Polls the response queue every millisecond until the deadline. Packets that are not UDP
    // answers to src_port are taken off the queue and not kept.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto p = response.try_receive();
      if (!p) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      auto a = udp_answer(*p);
      if (a && a->destination_port == src_port) return a;
    }
    return std::nullopt;
  }
  // The fake address of a name, asked through the detour.
  std::string resolve(const std::string& name, std::uint16_t src_port = 5353) {
    send(src_port, "198.19.1.53", 53, dns_query(1, name));
    auto a = answer(src_port);
    // Returns an empty string when no answer arrives within answer()'s default 5 s or when it is
    // under 4 bytes.
    if (!a || a->payload.size() < 4) return "";
    const auto* ip = a->payload.data() + a->payload.size() - 4;
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  }
  // Looks up the "protocol."-prefixed name first, then the bare name. An absent counter reads as
  // 0, so a check for 0 also passes when the counter was never created.
  std::uint64_t counter(const std::string& name) const {
    auto snap = stats->snapshot();
    auto it = snap.counters.find("protocol." + name);
    if (it == snap.counters.end()) it = snap.counters.find(name);
    return it == snap.counters.end() ? 0 : it->second;
  }
  // Counts RouteDecision events with the given action; other event kinds are skipped by get_if.
  std::size_t count(const std::string& action) const {
    std::size_t n = 0;
    for (auto& e : events->events())
      if (auto* d = std::get_if<telemetry::SdkEvent::RouteDecision>(&e.value); d && d->action == action) ++n;
    return n;
  }
  // Succeeds once at least n events exist, not exactly n. Tests follow with count() where an exact
  // number matters. It polls every 2 ms.
  bool wait_count(const std::string& action, std::size_t n, std::chrono::milliseconds limit = 5000ms) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(action) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // The same polling as wait_count, every 5 ms, over error events whose message contains the text.
  bool wait_errors(const std::string& text, std::size_t n, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (errors_containing(text) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A substring match, so one text can count errors for a single target across different causes.
  std::size_t errors_containing(const std::string& text) const {
    std::size_t n = 0;
    for (auto& e : events->events())
      if (auto* d = std::get_if<telemetry::SdkEvent::Error>(&e.value); d && d->message.find(text) != std::string::npos)
        ++n;
    return n;
  }

  // Declared before engine, so stats and events exist when the constructor body hands them over.
  // Destruction runs in reverse: the engine goes before the stats and log it writes to.
  std::shared_ptr<telemetry::SdkStats> stats = std::make_shared<telemetry::SdkStats>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  TunProxyEngine engine;
  PacketSender feed;
  PacketReceiver response;
};

using Reply = test::ScriptedUdp::Reply;

// A clock for one engine that stays for the process: relay tasks that are
// not tied to the engine's stop (the asynchronous bridge relay) may still
// read it after the engine is gone.
ManualClock& lasting_clock() {
  // Allocated with new and never deleted, so the deque lives for the whole process. emplace_back
  // at the end of a deque keeps references to earlier elements valid, so every clock handed out
  // stays usable. Each call returns a new clock at its start time.
  static auto* clocks = new std::deque<ManualClock>();
  return clocks->emplace_back();
}

// A scripted UDP peer on 127.0.0.1.
class LocalUdp : public test::ScriptedUdp {
 public:
  // Binds port 0 for an ephemeral port, read back through port(). There is no reply delay.
  explicit LocalUdp(Script script)
      : ScriptedUdp(peers().context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::move(script)) {}
};

// A script that never answers; the peer still counts each datagram in received().
std::vector<Reply> silence(ByteView) { return {}; }

// A local proxy's SOCKS5 side as a script: greeting, UDP ASSOCIATE (reply
// address type 1 with its relay socket, or the given type), then the relay
// answers each datagram through the script (an empty result: silence).
class ScriptedBridge {
 public:
  using Script = std::function<std::optional<Bytes>(ByteView)>;
  // Both the TCP acceptor and the UDP relay bind ephemeral ports on 127.0.0.1. Both loops run on
  // the acceptor's executor, so they never run at the same time as each other. reply_type 1 is
  // SOCKS5's IPv4 address type.
  explicit ScriptedBridge(Script script, std::uint8_t reply_type = 1)
      : acceptor_(peers().context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        relay_(peers().context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        reply_type_(reply_type) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    asio::co_spawn(acceptor_.get_executor(), relay_loop(), asio::detached);
  }
  // The close runs on the loops' own executor. The pending accept and receive then fail, both
  // loops break and each bumps done_. The wait is bounded at 200 × 5 ms = 1 s. Clearing controls_
  // closes the held control connections.
  ~ScriptedBridge() {
    asio::post(acceptor_.get_executor(), [this] {
      acceptor_.close();
      relay_.close();
      controls_.clear();
    });
    for (int i = 0; i < 200 && done_ < 2; ++i) std::this_thread::sleep_for(5ms);
  }
  // The text the engine takes as local_proxy_bridge_addr.
  std::string address() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  int associations() const { return associations_; }
  int datagrams() const { return datagrams_; }

 private:
  // Serves one SOCKS5 control connection after another. The next accept starts only after the
  // previous handshake has finished or failed.
  asio::awaitable<void> accept_loop() {
    auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(token);
      if (ec) break;
      // Exactly three greeting bytes (version, one method count, one method), and exactly ten
      // request bytes: an IPv4 UDP ASSOCIATE (4 header bytes, 4 address bytes, 2 port bytes).
      // Neither is inspected.
      std::uint8_t greeting[3], request[10];
      // A short or failed read drops this connection (the socket closes as it leaves scope) and
      // goes back to accepting.
      if (std::get<0>(co_await asio::async_read(s, asio::buffer(greeting), token))) continue;
      // Version 5, method 0: no authentication.
      static constexpr std::uint8_t kNoAuth[] = {5, 0};
      co_await asio::async_write(s, asio::buffer(kNoAuth), token);
      if (std::get<0>(co_await asio::async_read(s, asio::buffer(request), token))) continue;
      // Counted when the request has been read, before the reply is written.
      ++associations_;
      const auto port = relay_.local_endpoint().port();
      std::uint8_t reply[10] = {5, 0, 0, reply_type_, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                static_cast<std::uint8_t>(port)};
      co_await asio::async_write(s, asio::buffer(reply), token);
      // Kept open: under SOCKS5 a UDP association lasts as long as its TCP control connection.
      controls_.push_back(std::move(s));
    }
    ++done_;
  }
  // Every datagram to the relay socket goes to the script. An answer goes back to the sender's
  // endpoint, which is the engine's association socket.
  asio::awaitable<void> relay_loop() {
    std::vector<std::uint8_t> in(65536);
    auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await relay_.async_receive_from(asio::buffer(in), from, token);
      if (ec) break;
      // Counted whether or not the script answers.
      ++datagrams_;
      // A nullopt from the script sends nothing, which makes a silent relay.
      if (auto out = script_(ByteView(in.data(), n))) co_await relay_.async_send_to(asio::buffer(*out), from, token);
    }
    ++done_;
  }

  asio::ip::tcp::acceptor acceptor_;
  udp::socket relay_;
  Script script_;
  std::uint8_t reply_type_;
  std::vector<asio::ip::tcp::socket> controls_;
  // done_ counts finished loops, from 0 to 2; the destructor waits for 2.
  std::atomic<int> associations_{0}, datagrams_{0}, done_{0};
};

// The relay's answer: the request's header with the given payload.
std::optional<Bytes> echo_back(ByteView request) {
  // The whole datagram comes back, SOCKS5 UDP header included. The engine therefore reads the
  // original destination as the answer's sender, along with the original payload.
  Bytes out(request.begin(), request.end());
  return out;
}

// ---- admission and screening ----

TEST(TunUdpAdmission, LimitFourReapsUnderPressureAndDrops) {
  // (No log capture here: adding or removing its sink races with the
  // runtime's threads still logging for earlier tests.)
  LocalUdp silent(silence);
  // A clock from lasting_clock, so relay tasks that outlive the engine can still read it.
  ManualClock& clock = lasting_clock();
  TunProxyConfig config;
  // Four flows at most, so the fifth flow is the first to meet the limit.
  config.max_udp_sessions = 4;
  UdpRunning r(config, with_mode(policy::ProxyMode::Direct), ss_connector(1), clock);
  // In a fresh pool the first name gets 198.18.0.1. In Direct mode, datagrams to that address go
  // to localhost, where the silent peer listens.
  ASSERT_EQ(r.resolve("localhost"), "198.18.0.1");
  const Bytes hi = {'h', 'i'};
  // Three flows from ports 40001 to 40003, each to the silent peer; the peer never answers, so
  // they stay open.
  for (std::uint16_t p = 1; p <= 3; ++p) r.send(40000 + p, "198.18.0.1", silent.port(), hi);
  ASSERT_TRUE(r.wait_count("udp-direct-start", 3));
  EXPECT_EQ(inside(r.engine).udp_sessions()->size(), 3u);
  // The session's target_host comes from the fake pool's mapping, not from the address in the
  // packet.
  EXPECT_EQ(inside(r.engine).udp_sessions()->get({"198.19.0.2", 40001, "198.18.0.1", silent.port(), "udp"})->target_host,
            "localhost");
  // Three of four: the reap finds nothing idle; the fourth flow still fits.
  r.send(40004, "198.18.0.1", silent.port(), hi);
  ASSERT_TRUE(r.wait_count("udp-direct-start", 4));
  // With free room there is nothing to reap, so the pressure-reap counter stays 0.
  EXPECT_EQ(r.counter("adaptive.udp_pressure_reap"), 0u);
  // A further flow is dropped at admission (the max-sessions warning): no
  // start event, no entry.
  r.send(40005, "198.18.0.1", silent.port(), hi);
  // A short 200 ms wait expected to fail: admission drops the fifth flow, so no fifth start event
  // appears.
  EXPECT_FALSE(r.wait_count("udp-direct-start", 5, 200ms));
  EXPECT_EQ(inside(r.engine).udp_sessions()->size(), 4u);
  EXPECT_EQ(r.count("udp-direct-start"), 4u);
  // After udp_pressure_idle every flow is idle: the next datagram reaps them.
  clock.advance(15s);
  r.send(40006, "198.18.0.1", silent.port(), hi);
  ASSERT_TRUE(r.wait_count("udp-direct-start", 5));
  // All four idle flows were reaped and the new one admitted, leaving one session.
  EXPECT_EQ(inside(r.engine).udp_sessions()->size(), 1u);
  // One pressure episode and one reap pass, each counted once, although four flows went.
  EXPECT_EQ(r.counter("adaptive.session_pressure"), 1u);
  EXPECT_EQ(r.counter("adaptive.udp_pressure_reap"), 1u);
}

// The maintenance pass removes the flows idle for udp_session_timeout (the
// boundary included) from both tables and counts the pass once; a pass that
// removes nothing counts nothing.
TEST(TunUdpMaintenance, IdleReapRemovesFlowsAndCountsOncePerPass) {
  LocalUdp silent(silence);
  ManualClock& clock = lasting_clock();
  TunProxyConfig config;
  config.udp_session_timeout = 45s;
  UdpRunning r(config, with_mode(policy::ProxyMode::Direct), ss_connector(1), clock);
  ASSERT_EQ(r.resolve("localhost"), "198.18.0.1");
  const Bytes hi = {'h', 'i'};
  // A session's key: source address and port, destination address and port, and protocol.
  auto key = [&](std::uint16_t src) { return FlowKey{"198.19.0.2", src, "198.18.0.1", silent.port(), "udp"}; };
  for (std::uint16_t p = 1; p <= 3; ++p) r.send(42000 + p, "198.18.0.1", silent.port(), hi);
  ASSERT_TRUE(r.wait_count("udp-direct-start", 3));
  ASSERT_EQ(inside(r.engine).udp_sessions()->size(), 3u);
  // Taken as a baseline, because the NAT table may also hold entries not made by these three
  // flows; the test checks only the drop.
  const std::size_t nat_before = inside(r.engine).nat_table()->len();
  // At 30 s: flows 42001 and 42002 are 30 s idle, and 42003 is refreshed just below.
  clock.advance(30s);
  r.send(42003, "198.18.0.1", silent.port(), hi);  // refreshed: 30 s younger
  ASSERT_TRUE(r.wait_count("udp-direct-start", 4));
  // Nothing has reached 45 s idle, so the pass removes nothing and counts nothing.
  inside(r.engine).run_maintenance_pass();
  EXPECT_EQ(inside(r.engine).udp_sessions()->size(), 3u);
  EXPECT_EQ(r.counter("udp.session_idle_reap"), 0u);
  // At 45 s, flows 42001 and 42002 have been idle exactly 45 s and go. Flow 42003 has been idle 15
  // s and stays.
  clock.advance(15s);  // exactly the timeout for two of them
  inside(r.engine).run_maintenance_pass();
  EXPECT_EQ(inside(r.engine).udp_sessions()->size(), 1u);
  EXPECT_TRUE(inside(r.engine).udp_sessions()->get(key(42003)));
  EXPECT_FALSE(inside(r.engine).udp_sessions()->get(key(42001)));
  // Both tables lose the same two flows.
  EXPECT_EQ(inside(r.engine).nat_table()->len(), nat_before - 2);
  EXPECT_EQ(r.counter("udp.session_idle_reap"), 1u);
  // A pass that removes nothing leaves the counter at 1.
  inside(r.engine).run_maintenance_pass();
  EXPECT_EQ(r.counter("udp.session_idle_reap"), 1u);
  // At 75 s, flow 42003 has been idle 45 s and goes; the second removing pass brings the counter
  // to 2.
  clock.advance(30s);
  inside(r.engine).run_maintenance_pass();
  EXPECT_EQ(inside(r.engine).udp_sessions()->size(), 0u);
  EXPECT_EQ(r.counter("udp.session_idle_reap"), 2u);
}

// Limit 0: admission turns away even the DNS detour.
TEST(TunUdpAdmission, LimitZeroDropsDnsToo) {
  TunProxyConfig config;
  config.max_udp_sessions = 0;
  UdpRunning r(config);
  r.send(5000, "198.19.1.53", 53, dns_query(1, "example.com"));
  // No answer within 300 ms and no detour count together show the query never reached the detour.
  EXPECT_FALSE(r.answer(5000, 300ms));
  EXPECT_EQ(r.counter("dns.detour"), 0u);
}

TEST(TunUdpScreening, RejectsWithTheirEvents) {
  TunProxyConfig config;
  // Turns on the DNS-privacy screen, which checks the port-853 datagram below.
  config.block_private_dns = true;
  policy::PolicyConfig p;
  // Rule mode with a default reject: any datagram that gets past screening meets a policy reject.
  p.mode = policy::ProxyMode::Rule;
  p.default_action = policy::RuleAction::reject();
  UdpRunning r(config, p);
  const Bytes hi = {'h', 'i'};
  // A broadcast destination, rejected as an invalid target before policy.
  r.send(41000, "255.255.255.255", 9999, hi);
  // Port 853 is DNS over TLS/QUIC; blocked by the privacy screen before policy.
  r.send(41001, "203.0.113.9", 853, hi);
  // An ordinary target that reaches policy and its default reject.
  r.send(41002, "203.0.113.10", 5000, hi);
  auto invalid = r.events->decision("udp-reject-invalid-target", "255.255.255.255:9999");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->explanation, "Reject invalid TUN UDP target");
  auto dns = r.events->decision("udp-reject-private-dns", "203.0.113.9:853");
  ASSERT_TRUE(dns);
  // Empty because the privacy screen decided before policy ran.
  EXPECT_EQ(dns->default_action, "");
  auto rejected = r.events->decision("udp-reject", "203.0.113.10:5000");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->explanation, "UDP datagram rejected by policy");
  EXPECT_EQ(rejected->default_action, "Reject");
  EXPECT_EQ(r.counter("udp.dns_privacy.block"), 1u);
  EXPECT_EQ(r.counter("udp.dns_privacy.dot_doq_block"), 1u);
  // None of the three rejected datagrams created a session.
  EXPECT_EQ(inside(r.engine).udp_sessions()->size(), 0u);
  EXPECT_FALSE(r.answer(41002, 100ms));
}

// ---- DNS ----

TEST(TunUdpDns, MalformedQueriesGetNothingAndTheLoopGoesOn) {
  UdpRunning r;
  // Setting 0x80 in byte 2 sets the QR bit, which marks the message as a response rather than a
  // query.
  Bytes qr = dns_query(1, "a.test");
  qr[2] |= 0x80;
  // Four inputs: 11 zero bytes, short of the 12-byte header; the response; a question whose name
  // is a compression pointer (0xc0 0x0c); and a well-formed type-15 query. The test expects the
  // detour to answer none of them.
  for (const Bytes& bad : {Bytes(11, 0), qr, Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1},
                           dns_query(2, "a.test", 15)})
    r.send(6000, "198.19.1.53", 53, bad);
  // A valid query from another port after the bad ones shows the detour loop still runs.
  r.send(6001, "198.19.1.53", 53, dns_query(3, "ok.test"));
  ASSERT_TRUE(r.answer(6001));
  EXPECT_FALSE(r.answer(6000, 50ms));
  // Only the valid query was detoured, so none of the four bad ones reached the detour.
  EXPECT_EQ(r.counter("dns.detour"), 1u);
}

// The upstream sends a datagram from another port, one with a wrong id and
// one with a wrong question before the real answer.
TEST(TunUdpDns, ForgedUpstreamAnswersAreIgnored) {
  LocalUdp upstream([](ByteView q) {
    auto query = parse_dns_query(q);
    // The real answer the engine must deliver; all the others carry 10.0.0.1.
    Bytes real = build_dns_a_answer(*query, 0xCB007107, 30);  // 203.0.113.7
    Bytes other_port = build_dns_a_answer(*query, 0x0A000001, 30);
    Bytes wrong_id = other_port;
    // Flipping the low byte of the id, so only the id differs from a proper answer.
    wrong_id[1] ^= 0xff;
    auto other = *query;
    other.question[1] ^= 0x01;  // another first letter
    Bytes wrong_question = build_dns_a_answer(other, 0x0A000001, 30);
    // The real answer comes last, so the engine must pass over three forgeries before accepting
    // it. The first is sent from the peer's second socket.
    return std::vector<Reply>{{other_port, true}, {wrong_id}, {wrong_question}, {real}};
  });
  TunProxyConfig config;
  config.dns.dns_upstream_mode = DnsUpstreamMode::Direct;
  // The scripted peer as the one direct upstream, given as address and port.
  config.dns.dns_upstreams = {fmt::format("127.0.0.1:{}", upstream.port())};
  UdpRunning r(config);
  r.send(7000, "198.19.1.53", 53, dns_query(0x1111, "web.test"));
  auto a = r.answer(7000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source_port, 53);
  EXPECT_EQ(load_be16(a->payload.data()), 0x1111);
  EXPECT_EQ(load_be32(a->payload.data() + a->payload.size() - 4), 0xCB007107u);
  // Served again from the cache, with the new id.
  r.send(7001, "198.19.1.53", 53, dns_query(0x2222, "WEB.test"));
  auto cached = r.answer(7001);
  ASSERT_TRUE(cached);
  EXPECT_EQ(load_be16(cached->payload.data()), 0x2222);
  EXPECT_EQ(load_be32(cached->payload.data() + cached->payload.size() - 4), 0xCB007107u);
  EXPECT_EQ(upstream.received(), 1);
  EXPECT_EQ(r.counter("dns-detour-upstream-direct"), 1u);
  EXPECT_EQ(r.counter("dns-detour-cache-upstream"), 1u);
}

TEST(TunUdpDns, ProxyUpstreamMismatchFallsBackUncached) {
  // The bridge answers with another query's answer.
  ScriptedBridge bridge([](ByteView d) -> std::optional<Bytes> {
    // The first ten bytes are the SOCKS5 UDP header for an IPv4 destination (reserved, fragment,
    // type, address, port); they are kept so the answer routes back.
    Bytes out(d.begin(), d.begin() + 10);
    auto q = parse_dns_query(d.subspan(10));
    Bytes wrong = build_dns_a_answer(*q, 0x0A000001, 30);
    // Flipping the high byte of the DNS id, so the answer matches no query.
    wrong[0] ^= 0xff;
    out.insert(out.end(), wrong.begin(), wrong.end());
    return out;
  });
  TunProxyConfig config;
  config.dns.dns_upstream_mode = DnsUpstreamMode::Proxy;
  config.dns.dns_upstreams = {"192.0.2.53"};
  config.local_proxy_bridge_addr = bridge.address();
  UdpRunning r(config);
  r.send(7100, "198.19.1.53", 53, dns_query(5, "web.test"));
  auto a = r.answer(7100);
  ASSERT_TRUE(a);
  // The fallback answer is the fake address, and in this fresh pool the first one is kFakeIpBase.
  EXPECT_EQ(load_be32(a->payload.data() + a->payload.size() - 4), kFakeIpBase);
  auto fallback = r.events->decision("dns-detour-upstream-proxy-fallback");
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->explanation.find("error=DNS upstream answer does not match the query"), std::string::npos);
  // The proxy-success counter is not bumped for an answer that failed to match.
  EXPECT_EQ(r.counter("dns-detour-upstream-proxy"), 0u);
  // The no-usable-entry text.
  config.dns.dns_upstreams = {"resolver.example:abc"};
  config.dns.dns_upstream_mode = DnsUpstreamMode::Direct;
  config.local_proxy_bridge_addr.reset();
  // A second engine from the changed config, running beside r with its own queues, stats and log.
  UdpRunning none(config);
  none.send(7101, "198.19.1.53", 53, dns_query(6, "web.test"));
  ASSERT_TRUE(none.answer(7101));
  auto no_upstream = none.events->decision("dns-detour-upstream-direct-fallback");
  ASSERT_TRUE(no_upstream);
  EXPECT_TRUE(no_upstream->explanation.ends_with("answer=198.18.0.1 error=no DNS upstream server configured"))
      << no_upstream->explanation;
}

TEST(TunUdpDns, WrappedPoolAddressIsRoutedUnderTheNewDomain) {
  UdpRunning r;
  ASSERT_EQ(r.resolve("first.test"), "198.18.0.1");
  // Fills the pool directly: first.test and these kFakeIpPoolSize − 1 names take every address, so
  // the next allocation comes round to the base address again.
  for (std::uint32_t i = 1; i < kFakeIpPoolSize; ++i) inside(r.engine).fake_ip_pool()->address_for(fmt::format("d{}.test", i));
  ASSERT_EQ(r.resolve("wrapped.test", 5354), "198.18.0.1");  // the 65535th allocation
  // The pool's reverse mapping now names the newer domain; first.test no longer owns the address.
  EXPECT_EQ(inside(r.engine).fake_ip_pool()->domain_of(kFakeIpBase), "wrapped.test");
  // A crafted TCP flow to the reused address: its route decision carries the new name, not
  // first.test.
  test::CraftedTcpClient app(r.feed, r.response, endpoint("198.19.0.2", 43000), endpoint("198.18.0.1", 80));
  ASSERT_TRUE(app.handshake());
  EXPECT_TRUE(r.events->decision("tcp-direct-start", "wrapped.test:80"));
}

// ---- relays ----

TEST(TunUdpRelay, EchoThroughBridgeWithForgedSender) {
  ScriptedBridge bridge(echo_back);
  TunProxyConfig config;
  config.local_proxy_bridge_addr = bridge.address();
  // Global mode routes non-DNS UDP through the local proxy bridge.
  UdpRunning r(config, with_mode(policy::ProxyMode::Global));
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  r.send(8000, "203.0.113.5", 5000, hello);
  auto a = r.answer(8000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, hello);
  // The answer's source is the original target, not the bridge's relay socket, as the echoed
  // header names it.
  EXPECT_EQ(a->source_port, 5000);
  r.send(8000, "203.0.113.5", 5000, hello);
  ASSERT_TRUE(r.answer(8000));
  // The second exchange reused the cached association: one SOCKS5 handshake, one rebuild and one
  // cache hit.
  EXPECT_EQ(bridge.associations(), 1);
  EXPECT_EQ(r.counter("udp_bridge.rebuild"), 1u);
  EXPECT_EQ(r.counter("udp_bridge.cache_hit"), 1u);
  EXPECT_EQ(r.counter("udp.non_dns.bridge"), 2u);
  auto entry = inside(r.engine).udp_sessions()->get({"198.19.0.2", 8000, "203.0.113.5", 5000, "udp"});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->packets_up, 2u);
  EXPECT_EQ(entry->packets_down, 2u);
  // Payload bytes only: two answers of five bytes. The SOCKS5 header is not counted.
  EXPECT_EQ(entry->bytes_down, 10u);
  // A reset between two exchanges: a new association.
  r.engine.request_udp_bridge_reset();
  r.send(8000, "203.0.113.5", 5000, hello);
  ASSERT_TRUE(r.answer(8000));
  EXPECT_EQ(bridge.associations(), 2);
  EXPECT_EQ(r.counter("udp_bridge.rebuild"), 2u);
}

TEST(TunUdpRelay, BridgeGenerationIdleReapAndAddressType3) {
  ManualClock& clock = lasting_clock();
  ScriptedBridge bridge(echo_back);
  TunProxyConfig config;
  config.local_proxy_bridge_addr = bridge.address();
  // Bridge slots idle longer than 60 s are reaped before reuse.
  config.udp_bridge_idle_ttl = 60s;
  UdpRunning r(config, with_mode(policy::ProxyMode::Global), ss_connector(1), clock);
  const Bytes hi = {'h', 'i'};
  r.send(8100, "203.0.113.5", 5000, hi);
  ASSERT_TRUE(r.answer(8100));
  // 61 s is past the 60 s idle life, so the next use reaps the slot (idle_reap 1) and builds a new
  // one (rebuild 2).
  clock.advance(61s);
  r.send(8100, "203.0.113.5", 5000, hi);
  ASSERT_TRUE(r.answer(8100));
  EXPECT_EQ(r.counter("udp_bridge.idle_reap"), 1u);
  EXPECT_EQ(r.counter("udp_bridge.rebuild"), 2u);
  // Generation reset: the slot held elsewhere is rebuilt at its next use.
  inside(r.engine).reset_udp_bridge_cache(false);
  r.send(8100, "203.0.113.5", 5000, hi);
  ASSERT_TRUE(r.answer(8100));
  EXPECT_EQ(r.counter("udp_bridge.rebuild"), 3u);

  // Reply address type 3 is SOCKS5's domain-name type. The engine refuses the association, and the
  // target enters the failed cache under its Shadowsocks key.
  ScriptedBridge type3(echo_back, 3);
  config.local_proxy_bridge_addr = type3.address();
  // A separate engine on the system clock with the same config apart from the bridge address.
  UdpRunning t(config, with_mode(policy::ProxyMode::Global));
  t.send(8200, "203.0.113.5", 5000, hi);
  ASSERT_TRUE(t.events->error_containing(
      "UDP relay failed for 203.0.113.5:5000: SOCKS5 UDP associate failed: unsupported SOCKS5 UDP bridge addr type 3"));
  EXPECT_TRUE(inside(t.engine).failed_targets()->is_failed("shadowsocks:203.0.113.5:5000", 15s));
}

TEST(TunUdpRelay, BridgeReapToLimit) {
  ManualClock& clock = lasting_clock();
  ScriptedBridge bridge(echo_back);
  TunProxyConfig config;
  config.local_proxy_bridge_addr = bridge.address();
  config.max_udp_bridge_sessions = 2;
  UdpRunning r(config, with_mode(policy::ProxyMode::Global), ss_connector(1), clock);
  const Bytes hi = {'h', 'i'};
  // One second between the two targets, so their bridge slots differ in age.
  for (std::uint16_t i = 0; i < 2; ++i) {
    r.send(8300, i == 0 ? "203.0.113.1" : "203.0.113.2", 5000, hi);
    ASSERT_TRUE(r.answer(8300));
    clock.advance(1s);
  }
  // A third target with the limit at 2: one cache reap and the cache stays at two slots.
  r.send(8300, "203.0.113.3", 5000, hi);
  ASSERT_TRUE(r.answer(8300));
  EXPECT_EQ(inside(r.engine).udp_bridge_cache()->size(), 2u);
  EXPECT_EQ(r.counter("udp_bridge.cache_reap"), 1u);
  // The maintenance pass with the limit 2 keeps both; after the idle life,
  // none.
  inside(r.engine).run_maintenance_pass();
  EXPECT_EQ(inside(r.engine).udp_bridge_cache()->size(), 2u);
  // The test expects 61 s to exceed the default bridge idle life. The pass then removes both slots
  // and counts once, bringing cache_reap to 2.
  clock.advance(61s);
  inside(r.engine).run_maintenance_pass();
  EXPECT_EQ(inside(r.engine).udp_bridge_cache()->size(), 0u);
  EXPECT_EQ(r.counter("udp_bridge.cache_reap"), 2u);
}

TEST(TunUdpRelay, FastFailAfterProxyTimeout) {
  // The silent peer serves as the Shadowsocks node: it takes datagrams and never answers.
  LocalUdp silent(silence);
  TunProxyConfig config;
  // The relay's wait for an answer; the error text reports it as 300ms.
  config.connect_timeout = 300ms;
  UdpRunning r(config, with_mode(policy::ProxyMode::Global), ss_connector(silent.port()));
  const Bytes hi = {'h', 'i'};
  r.send(9000, "203.0.113.8", 5000, hi);
  ASSERT_TRUE(r.events->error_containing("UDP relay failed for 203.0.113.8:5000: upstream UDP relay timed out after 300ms"));
  // A new flow (another source port) to the same target is fast-failed from the failed-target
  // cache. It makes one fast-fail error and no second proxy start.
  r.send(9001, "203.0.113.8", 5000, hi);
  ASSERT_TRUE(r.events->error_containing("UDP relay failed for 203.0.113.8:5000: target is in failed cache"));
  EXPECT_EQ(r.errors_containing("UDP relay fast-failed for 203.0.113.8:5000: target is in failed cache"), 1u);
  EXPECT_EQ(r.counter("udp.relay_timeout"), 1u);
  EXPECT_EQ(r.counter("udp.failed_target_cache_hit"), 1u);
  EXPECT_EQ(r.count("udp-proxy-start"), 1u);
}

// A node that never answers: the first exchange of each target waits out
// the connect time-out; datagrams queued behind it fail at once, and DNS
// (here through the same dead node, answered by the fallback) is answered
// meanwhile in its own time.
TEST(TunUdpStall, DeadProxiedTargetStallsNeitherDnsNorItsQueue) {
  LocalUdp dead(silence);
  TunProxyConfig config;
  // Room for the four target flows and the five DNS flows together.
  config.max_udp_sessions = 16;
  config.connect_timeout = 5s;
  config.dns.dns_upstream_mode = DnsUpstreamMode::Proxy;
  config.dns.dns_upstreams = {"192.0.2.53"};
  // Each detour query waits 300 ms on the dead node, then falls back. That is well inside the 3 s
  // wait per answer below.
  config.dns.dns_upstream_timeout_ms = 300;
  UdpRunning r(config, with_mode(policy::ProxyMode::Global), ss_connector(dead.port()));
  const Bytes hi = {'h', 'i'};
  // Three other dead targets, then a burst of one flow to a fourth.
  for (std::uint16_t i = 0; i < 3; ++i) r.send(9600 + i, fmt::format("203.0.113.{}", 21 + i).c_str(), 5000, hi);
  constexpr int kBurst = 30;
  // Thirty datagrams of one flow: the first starts an exchange that waits out the 5 s connect
  // time-out.
  for (int i = 0; i < kBurst; ++i) r.send(9500, "203.0.113.20", 5000, hi);
  // Each well within the relays' time-out: nothing waits on them.
  for (std::uint16_t q = 0; q < 5; ++q) {
    r.send(5360 + q, "198.19.1.53", 53, dns_query(20 + q, fmt::format("q{}.test", q)));
    EXPECT_TRUE(r.answer(5360 + q, 3000ms)) << "query " << q;
  }
  // All five queries went through the dead proxied upstream and were answered by the fallback.
  EXPECT_EQ(r.counter("dns-detour-upstream-proxy-fallback"), 5u);
  // The burst: one exchange; the rest fast-fail once it failed, or were
  // dropped for want of a task slot (counted).
  const std::string burst = "UDP relay failed for 203.0.113.20:5000";
  // Each burst datagram ends either as a relay error for its target or as a task-limit drop.
  // Settled means all thirty are accounted for.
  auto settled = [&] {
    return r.errors_containing(burst) + r.counter("udp.task_limit_drop") >= static_cast<std::size_t>(kBurst);
  };
  // 15 s leaves room beyond the 5 s time-out.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(settled());
  EXPECT_EQ(r.errors_containing(burst + ": upstream UDP relay timed out after 5s"), 1u);
  const std::size_t fast = r.errors_containing(burst + ": target is in failed cache");
  EXPECT_GT(fast, 0u);
  // One time-out, the fast fails and the drops add up to the thirty datagrams sent.
  EXPECT_EQ(1 + fast + r.counter("udp.task_limit_drop"), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(r.counter("udp.failed_target_cache_hit"), fast);
  // One start per exchange that ran: the fast-failed ones emit none.
  EXPECT_TRUE(r.wait_count("udp-proxy-start", 4));
  EXPECT_EQ(r.count("udp-proxy-start"), 4u);
}

// A one-way direct flow goes out as it comes: its datagrams do not wait in
// turn for answers that never come, and they hold no more than one task slot.
TEST(TunUdpStall, OneWayDirectFlowGoesOutAtOnce) {
  LocalUdp sink(silence);
  TunProxyConfig config;
  config.max_udp_sessions = 8;
  UdpRunning r(config, with_mode(policy::ProxyMode::Direct));
  ASSERT_EQ(r.resolve("localhost"), "198.18.0.1");
  const Bytes hi = {'h', 'i'};
  constexpr int kSent = 40;
  // Forty datagrams of one flow that never gets an answer.
  for (int i = 0; i < kSent; ++i) r.send(9700, "198.18.0.1", sink.port(), hi);
  // Waits up to 300 × 10 ms = 3 s for the sink to have all forty.
  for (int i = 0; i < 300 && sink.received() < kSent; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sink.received(), kSent);
  EXPECT_EQ(r.counter("udp.task_limit_drop"), 0u);
  // Other flows still go; every answer comes back, the datagram's bytes
  // counted up once.
  LocalUdp twice([](ByteView d) { return std::vector<Reply>{{Bytes(d.begin(), d.end())}, {Bytes(d.begin(), d.end())}}; });
  // A baseline, so the check below measures only this flow's upward bytes.
  const auto up = r.counter("bytes_up");
  r.send(9701, "198.18.0.1", twice.port(), hi);
  for (int i = 0; i < 2; ++i) {
    auto a = r.answer(9701, 3000ms);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->payload, hi);
  }
  // Two answers, but the two-byte datagram is counted upward once.
  EXPECT_EQ(r.counter("bytes_up"), up + hi.size());
  // The silent flow ends after the answer limit with one report.
  EXPECT_TRUE(r.wait_errors(
      "UDP relay failed for localhost:" + std::to_string(sink.port()) + ": UDP receive timed out", 1, 10s));
}

// ---- QUIC ----

TEST(TunUdpQuic, DegradeThroughBridgeAndConnectorThenExpiry) {
  // The same checks with the relay through the bridge and through the connector; each pass gets a
  // fresh clock, bridge and peer.
  for (bool via_bridge : {true, false}) {
    SCOPED_TRACE(via_bridge ? "bridge" : "connector");
    ManualClock& clock = lasting_clock();
    // The bridge answers nothing, so the bridged relay times out like the silent node.
    ScriptedBridge bridge([](ByteView) { return std::nullopt; });
    LocalUdp silent(silence);
    TunProxyConfig config;
    config.adaptive_quic_degrade_enabled = true;
    if (via_bridge) config.local_proxy_bridge_addr = bridge.address();
    UdpRunning r(config, with_mode(policy::ProxyMode::Global), ss_connector(silent.port()), clock);
    // 1200 bytes to port 443, the shape of a QUIC first packet that the engine treats as QUIC.
    const Bytes initial(1200, 0xc3);
    const auto t0 = std::chrono::steady_clock::now();
    r.send(9100, "203.0.113.9", 443, initial);
    ASSERT_TRUE(r.events->error_containing("UDP relay failed for 203.0.113.9:443: upstream UDP relay timed out after 1s"));
    // The error reports a 1 s time-out; the elapsed-time check allows 900 ms for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    // A second time-out on the same target marks it degraded; the loop waits up to 3 s for the
    // mark.
    r.send(9100, "203.0.113.9", 443, initial);
    for (int i = 0; i < 300 && r.counter("adaptive.quic_degrade_mark") == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(r.counter("adaptive.quic_degrade_mark"), 1u);
    EXPECT_EQ(r.counter("udp.quic.relay_timeout"), 2u);
    EXPECT_EQ(r.counter("adaptive.quic_degrade_timeout_observed"), 2u);
    EXPECT_EQ(r.counter(labelled_counter_name("udp.quic.target_timeout", "203.0.113.9:443")), 2u);
    // The asynchronous bridge path is counted only when the bridge carries the relay.
    EXPECT_EQ(r.counter("udp.quic.bridge_async"), via_bridge ? 2u : 0u);
    // Inside the window: dropped.
    r.send(9100, "203.0.113.9", 443, initial);
    auto drop = r.events->decision("udp-quic-adaptive-drop", "203.0.113.9:443");
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->explanation,
              "QUIC target is degraded after repeated relay failures; dropping this target's QUIC packet so the "
              "client can fall back");
    EXPECT_EQ(r.counter("udp.quic.adaptive_drop"), 1u);
    // After the window: relayed again.
    clock.advance(120s);
    r.send(9100, "203.0.113.9", 443, initial);
    ASSERT_TRUE(r.wait_count("udp-proxy-start", 3));
    EXPECT_EQ(r.count("udp-quic-adaptive-drop"), 1u);
    EXPECT_EQ(inside(r.engine).quic_degrade()->size(), 0u);
    // 4433 is not QUIC.
    r.send(9101, "203.0.113.9", 4433, initial);
    ASSERT_TRUE(r.wait_count("udp-proxy-start", 4));
    // The counter is 1 after all of the above, so only the port-4433 flow added to it.
    EXPECT_EQ(r.counter("udp.first_packet"), 1u);
  }
}

TEST(TunUdpQuic, BlockStepFedToTheStack) {
  const Bytes initial(100, 0xc3);
  TunProxyConfig block;
  // Blocks QUIC outright; degrade is enabled too, and the block decides first.
  block.block_quic_udp = true;
  block.adaptive_quic_degrade_enabled = true;
  UdpRunning b(block, with_mode(policy::ProxyMode::Direct));
  // Straight into the stack: the ingress would have rejected it first.
  auto stack = inside(b.engine).stack();
  ASSERT_TRUE(stack);
  auto packet = netstack::build_udp_packet(endpoint("198.19.0.2", 9300), endpoint("203.0.113.9", 443), initial);
  // Runs the send on the engine's runtime and waits for it, so the decision exists once it
  // returns.
  udp_runtime().block_on(stack->send_packet(std::move(packet)));
  auto blocked = b.events->decision("udp-quic-block", "203.0.113.9:443");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->explanation, "QUIC UDP is blocked by mobile TUN policy so clients fall back to TCP");
  EXPECT_EQ(b.counter("udp.quic.block"), 1u);
  EXPECT_EQ(b.counter(labelled_counter_name("udp.quic.target_block", "203.0.113.9:443")), 1u);
}

// ---- CoilPath ----

TEST(TunUdpCoilPath, ScriptedFactoryOutcomes) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::function<asio::awaitable<net::UdpExchangeResult>(std::string, std::uint16_t, Bytes)> op;
  };
  // Waits an hour, so only the engine's time-out or stop ends the exchange.
  auto never = [](std::string, std::uint16_t, Bytes) -> asio::awaitable<net::UdpExchangeResult> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Bytes{};
  };
  // Fails with the FrameTooLarge kind, which the engine counts separately.
  auto too_large = [](std::string, std::uint16_t, Bytes) -> asio::awaitable<net::UdpExchangeResult> {
    co_return std::unexpected(net::UdpExchangeError(net::UdpExchangeError::Kind::FrameTooLarge, "datagram too large for the carrier"));
  };
  // Only the kind counts: a text that says "too large" is not enough.
  auto says_too_large = [](std::string, std::uint16_t, Bytes) -> asio::awaitable<net::UdpExchangeResult> {
    co_return std::unexpected(net::UdpExchangeError(net::UdpExchangeError::Kind::Failed, "header block too large"));
  };
  // A successful exchange that brings back zero bytes.
  auto empty = [](std::string, std::uint16_t, Bytes) -> asio::awaitable<net::UdpExchangeResult> {
    co_return Bytes{};
  };
  // Prefixes the host text the engine passed, so the answer shows which host text the factory
  // received.
  auto echo = [](std::string host, std::uint16_t, Bytes p) -> asio::awaitable<net::UdpExchangeResult> {
    Bytes out(host.begin(), host.end());
    out.insert(out.end(), p.begin(), p.end());
    co_return out;
  };
  const Bytes hi = {'h', 'i'};
  {
    SCOPED_TRACE("answer");
    // The factory replaces the connector: port 1 is never used.
    UdpRunning r({}, with_mode(policy::ProxyMode::Global), ss_connector(1), SystemClock::instance(), echo);
    r.send(9400, "203.0.113.4", 5000, hi);
    auto a = r.answer(9400);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload, (Bytes{'2', '0', '3', '.', '0', '.', '1', '1', '3', '.', '4', 'h', 'i'}));
    EXPECT_TRUE(r.events->decision("udp-coilpath-datagram-start"));
    EXPECT_EQ(r.counter("coilpath.datagrams_up_total"), 1u);
    EXPECT_EQ(r.counter("coilpath.datagram_bytes_up"), 2u);
    EXPECT_EQ(r.counter("coilpath.datagrams_down_total"), 1u);
    EXPECT_EQ(r.counter("coilpath.datagram_bytes_down"), 13u);
  }
  {
    SCOPED_TRACE("empty");
    UdpRunning r({}, with_mode(policy::ProxyMode::Global), ss_connector(1), SystemClock::instance(), empty);
    r.send(9401, "203.0.113.4", 5000, hi);
    EXPECT_FALSE(r.answer(9401, 300ms));
    // The empty answer is counted as a datagram down, but no packet or response event reaches the
    // app.
    EXPECT_EQ(r.counter("coilpath.datagrams_down_total"), 1u);
    EXPECT_EQ(r.count("udp-response"), 0u);
  }
  {
    SCOPED_TRACE("too large");
    UdpRunning r({}, with_mode(policy::ProxyMode::Global), ss_connector(1), SystemClock::instance(), too_large);
    r.send(9402, "203.0.113.4", 5000, hi);
    auto e = r.events->error_containing("CoilPath UDP datagram relay failed for 203.0.113.4:5000: datagram too large");
    ASSERT_TRUE(e);
    // The error's source names the CoilPath datagram path.
    EXPECT_EQ(e->source, "tun.udp_coilpath_datagram");
    EXPECT_EQ(r.counter("coilpath.datagram_errors_total"), 1u);
    EXPECT_EQ(r.counter("coilpath.datagram_too_large_total"), 1u);
    // Port 5000 is not QUIC, so the QUIC error counter stays 0.
    EXPECT_EQ(r.counter("udp.quic.relay_error"), 0u);
  }
  {
    SCOPED_TRACE("too large in the text only");
    UdpRunning r({}, with_mode(policy::ProxyMode::Global), ss_connector(1), SystemClock::instance(), says_too_large);
    r.send(9405, "203.0.113.4", 5000, hi);
    ASSERT_TRUE(r.events->error_containing("CoilPath UDP datagram relay failed for 203.0.113.4:5000: header block too large"));
    EXPECT_EQ(r.counter("coilpath.datagram_errors_total"), 1u);
    // The Failed kind does not bump the too-large counter, whatever its text says.
    EXPECT_EQ(r.counter("coilpath.datagram_too_large_total"), 0u);
  }
  {
    SCOPED_TRACE("time-out without the 1 s cap");
    TunProxyConfig config;
    // 1.5 s on port 443 with degrade on: the CoilPath time-out is used as set, unlike the 1 s the
    // QUIC relay reported earlier.
    config.connect_timeout = 1500ms;
    config.adaptive_quic_degrade_enabled = true;
    UdpRunning r(config, with_mode(policy::ProxyMode::Global), ss_connector(1), SystemClock::instance(), never);
    const auto t0 = std::chrono::steady_clock::now();
    r.send(9403, "203.0.113.4", 443, hi);
    ASSERT_TRUE(r.events->error_containing("CoilPath UDP datagram relay timed out for 203.0.113.4:443 after 1.5s"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
    EXPECT_EQ(r.counter("udp.quic.relay_timeout"), 1u);
    // The QUIC failure record for the target holds this one time-out.
    EXPECT_EQ(inside(r.engine).quic_failures()->get("203.0.113.4:443")->timeouts, 1u);
  }
  {
    SCOPED_TRACE("stop");
    UdpRunning r({}, with_mode(policy::ProxyMode::Global), ss_connector(1), SystemClock::instance(), never);
    r.send(9404, "203.0.113.4", 5000, hi);
    // Waits for the exchange to start, then lets it settle into its hour-long wait before
    // stopping.
    ASSERT_TRUE(r.wait_count("udp-coilpath-datagram-start", 1));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(r.engine.stop());
    // The cancelled exchange counts one datagram error, but it reports no error event mentioning
    // CoilPath.
    for (int i = 0; i < 200 && r.counter("coilpath.datagram_errors_total") == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r.counter("coilpath.datagram_errors_total"), 1u);
    EXPECT_EQ(r.errors_containing("CoilPath"), 0u);
  }
}

// ---- the flows' texts ----

udp::endpoint udp_ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

// A flow's texts are those its datagram's endpoints give: the address text,
// or the domain behind a fake address for as long as the pool maps it.
TEST(TunUdpFlowTexts, MatchTheEndpointsAndThePool) {
  // A standalone pool with a 600 s lifetime, apart from any engine.
  FakeIpPool pool(std::chrono::seconds(600));
  ASSERT_EQ(pool.address_for("first.test"), kFakeIpBase);
  struct Case {
    const char* source;
    const char* destination;
    std::uint16_t port;
    const char* host;
    const char* label;
  };
  // An IPv4 target, an IPv6 target (its label has no brackets: address, colon, port), a fake
  // address with a domain, and a fake address the pool never handed out.
  for (const Case& c : {
           Case{"198.19.0.2", "203.0.113.4", 5000, "203.0.113.4", "203.0.113.4:5000"},
           Case{"fd00::2", "2001:db8::1", 443, "2001:db8::1", "2001:db8::1:443"},
           Case{"198.19.0.2", "198.18.0.1", 443, "first.test", "first.test:443"},
           Case{"198.19.0.2", "198.18.0.9", 443, "198.18.0.9", "198.18.0.9:443"},  // a fake address without a domain
       }) {
    SCOPED_TRACE(c.destination);
    const detail::UdpEndpoints ends{udp_ep(c.source, 40000), udp_ep(c.destination, c.port)};
    auto t = detail::make_udp_flow_texts(ends, pool);
    EXPECT_EQ(t->flow, (FlowKey{c.source, 40000, c.destination, c.port, "udp"}));
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->label, c.label);
    // Texts just made are current for the same endpoints and pool.
    EXPECT_TRUE(detail::udp_flow_texts_current(*t, ends, pool));
  }
  // The pool moves on: the domain's texts and the bare address's go stale.
  const detail::UdpEndpoints named{udp_ep("198.19.0.2", 40000), udp_ep("198.18.0.1", 443)};
  const detail::UdpEndpoints bare{udp_ep("198.19.0.2", 40000), udp_ep("198.18.0.2", 443)};
  auto named_texts = detail::make_udp_flow_texts(named, pool);
  auto bare_texts = detail::make_udp_flow_texts(bare, pool);
  // After the clear, second.test takes base + 1, 198.18.0.2. The named texts lose their domain,
  // and the bare texts' address now has one.
  pool.clear();
  ASSERT_EQ(pool.address_for("second.test"), kFakeIpBase + 1);
  EXPECT_FALSE(detail::udp_flow_texts_current(*named_texts, named, pool));
  EXPECT_FALSE(detail::udp_flow_texts_current(*bare_texts, bare, pool));
}

// The texts are made with a flow's first datagram and reused by the rest;
// a domain gone from behind the fake address makes them anew; they go when
// the flow is reaped, and with a drain.
TEST(TunUdpFlowTexts, KeptPerFlowAndGoneWithIt) {
  auto echo = [](std::string host, std::uint16_t, Bytes p) -> asio::awaitable<net::UdpExchangeResult> {
    Bytes out(host.begin(), host.end());
    out.insert(out.end(), p.begin(), p.end());
    co_return out;
  };
  ManualClock& clock = lasting_clock();
  TunProxyConfig config;
  config.udp_session_timeout = 45s;
  UdpRunning r(config, with_mode(policy::ProxyMode::Global), ss_connector(1), clock, echo);
  // The engine's table of flow texts, keyed by the datagram's endpoints.
  auto texts = inside(r.engine).udp_flow_texts();
  const Bytes hi = {'h', 'i'};
  const detail::UdpEndpoints ends{udp_ep("198.19.0.2", 9500), udp_ep("203.0.113.4", 5000)};
  r.send(9500, "203.0.113.4", 5000, hi);
  ASSERT_TRUE(r.answer(9500));
  auto first = texts->find(ends);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "203.0.113.4:5000");
  r.send(9500, "203.0.113.4", 5000, hi);
  ASSERT_TRUE(r.answer(9500));
  // The second datagram reuses the same texts object, as pointer equality shows.
  EXPECT_EQ(texts->find(ends), first);
  EXPECT_EQ(r.count("udp-coilpath-datagram-start"), 2u);
  EXPECT_EQ(inside(r.engine).udp_sessions()->get(first->flow)->packets_up, 2u);

  // The domain behind the fake address goes: the events follow the pool.
  auto& pool = *inside(r.engine).fake_ip_pool();
  // A fresh pool gives first.test the base address, 198.18.0.1.
  ASSERT_EQ(pool.address_for("first.test"), kFakeIpBase);
  const detail::UdpEndpoints fake{udp_ep("198.19.0.2", 9501), udp_ep("198.18.0.1", 5000)};
  r.send(9501, "198.18.0.1", 5000, hi);
  ASSERT_TRUE(r.answer(9501));
  EXPECT_TRUE(r.events->decision("udp-coilpath-datagram-start", "first.test:5000"));
  EXPECT_EQ(texts->find(fake)->host, "first.test");
  pool.clear();
  r.send(9501, "198.18.0.1", 5000, hi);
  auto a = r.answer(9501);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, (Bytes{'1', '9', '8', '.', '1', '8', '.', '0', '.', '1', 'h', 'i'}));
  EXPECT_TRUE(r.events->decision("udp-coilpath-datagram-start", "198.18.0.1:5000"));
  EXPECT_EQ(texts->find(fake)->host, "198.18.0.1");
  // One texts entry for each of the two flows.
  EXPECT_EQ(texts->size(), 2u);

  // Idle past the session time-out: the flows and their texts go.
  clock.advance(45s);
  inside(r.engine).run_maintenance_pass();
  EXPECT_EQ(inside(r.engine).udp_sessions()->size(), 0u);
  EXPECT_EQ(texts->size(), 0u);
  r.send(9500, "203.0.113.4", 5000, hi);
  ASSERT_TRUE(r.answer(9500));
  // A new flow after the reap gets a new texts object.
  EXPECT_NE(texts->find(ends), first);
  EXPECT_EQ(texts->size(), 1u);
  (void)r.engine.drain();
  EXPECT_EQ(texts->size(), 0u);
}

// ---- flood ----

TEST(TunUdpFlood, ManySourcePortsStayWithinTheLimit) {
  ManualClock& clock = lasting_clock();
  LocalUdp silent(silence);
  TunProxyConfig config;
  // Sixty-four flows at most against three thousand source ports.
  config.max_udp_sessions = 64;
  UdpRunning r(config, with_mode(policy::ProxyMode::Direct), ss_connector(1), clock);
  ASSERT_EQ(r.resolve("localhost"), "198.18.0.1");
  const Bytes hi = {'h', 'i'};
  for (std::uint16_t p = 0; p < 3000; ++p) {
    Bytes packet = netstack::build_udp_packet(endpoint("198.19.0.2", 20000 + p), endpoint("198.18.0.1", silent.port()), hi);
    while (!r.feed.try_send(packet)) std::this_thread::sleep_for(1ms);
    // Checked after every send: the session count never passes the limit during the flood.
    EXPECT_LE(inside(r.engine).udp_sessions()->size(), 64u);
  }
  // Waits up to 5 s for the backlog to fill all 64 slots.
  for (int i = 0; i < 500 && inside(r.engine).udp_sessions()->size() < 64; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(inside(r.engine).udp_sessions()->size(), 64u);
  // Once the flows are idle, DNS is answered again (asked again as a
  // resolver does: the flood's backlog may still fill the stack's queue,
  // and flows it opens after a step of the clock are idle only after the
  // next step).
  bool answered = false;
  // Each attempt steps the clock 15 s and waits 1 s for an answer, up to ten times.
  for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
    clock.advance(15s);
    r.send(5355, "198.19.1.53", 53, dns_query(9, "after.test"));
    answered = r.answer(5355, 1000ms).has_value();
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace quorb::tun
