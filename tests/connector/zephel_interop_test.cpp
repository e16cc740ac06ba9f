// The Zephel carrier, session driver, pool, pooled connect and UDP relay
// against the Zephel stand-in server.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/timeout.h"
#include "connector/proxy_connector.h"
#include "connector/zephel_connect.h"
#include "crypto/hash.h"
#include "net/protected_dial.h"
#include "protocol/zephel/zephel_stream.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "zephel_standin.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
using quorb::test::run_async;
using quorb::test::ZephelStandIn;
using zephel::ZephelHttp2CarrierConfig;
using zephel::ZephelSessionSettings;
using CarrierResult = Result<std::unique_ptr<zephel::ZephelCarrierSession>, zephel::ZephelHttp2Error>;

asio::ip::tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// created comes from the caller, so tests with a fixed clock can line it up with the clock the
// carrier config reads. The session id is filled with 7s.
ZephelSessionSettings settings_at(std::uint64_t created, std::string ticket = "") {
  ZephelSessionSettings s;
  s.key = ZephelStandIn::psk();
  s.ticket_id = Bytes(ticket.begin(), ticket.end());
  s.session_id.fill(7);
  s.created = created;
  return s;
}

// A TCP dial failure is thrown rather than returned, because CarrierResult holds only the
// carrier's own error type.
asio::awaitable<CarrierResult> carrier_of(std::uint16_t port, ZephelHttp2CarrierConfig config,
                                          ZephelSessionSettings settings) {
  auto tcp = co_await net::connect_protected_tcp(fmt::format("127.0.0.1:{}", port));
  if (!tcp) throw std::runtime_error(tcp.error().to_string());
  auto r = co_await zephel::zephel_connect_http2_session(std::move(*tcp), std::move(config), std::move(settings));
  co_return r;
}

CarrierResult connect_carrier(std::uint16_t port, ZephelHttp2CarrierConfig config,
                              ZephelSessionSettings settings = settings_at(SystemClock::instance().unix_seconds())) {
  return run_async(carrier_of(port, std::move(config), std::move(settings)));
}

ZephelHttp2CarrierConfig h2c(std::uint16_t port) { return ZephelHttp2CarrierConfig::make(loopback(port), std::nullopt); }

// Success is turned into the text "established", so the table below compares every outcome as one
// string.
std::string carrier_error(CarrierResult r) { return r ? std::string("established") : r.error().to_string(); }

// ---- carrier ----

TEST(ZephelCarrier, EstablishesOverH2cAndTls) {
  ZephelStandIn plain;
  auto a = connect_carrier(plain.port, h2c(plain.port));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ((*a)->session.state, zephel::ZephelSessionState::Active);
  // After establishment the send sequence stands at 2.
  EXPECT_EQ((*a)->session.send_sequence, 2u);
  EXPECT_EQ(plain.lines("request 1 ")[0],
            fmt::format("request 1 method=POST scheme=http authority=127.0.0.1:{} path=/zephel/session "
                        "content-type=application/zephel+v1",
                        plain.port));

  ZephelStandIn secure({}, true);
  auto tls = zephel::ZephelCarrierTls::from_authority(fmt::format("localhost:{}", secure.port));
  tls.ca_path = secure.cert.cert.string();
  auto b = connect_carrier(secure.port, ZephelHttp2CarrierConfig::make(loopback(secure.port), tls));
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_NE(secure.lines("request 1 ")[0].find(fmt::format("scheme=https authority=localhost:{}", secure.port)),
            std::string::npos);
  // The opening frame comes before any answer: the stand-in holds its head until it has it.
  secure.wait("sessions 1");
}

TEST(ZephelCarrier, AnswersThatFailTheEstablishment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"status:204", "unexpected HTTP/2 response status 204 No Content"},
      {"content-type:application/zephel+v1; charset=utf-8",
       "unexpected HTTP/2 content-type 'application/zephel+v1; charset=utf-8'"},
      {"no-content-type", "unexpected HTTP/2 content-type ''"},
      {"end-before-frame", "Zephel carrier error: carrier closed before a complete frame was received"},
      {"end-after-50", "Zephel carrier error: carrier protocol error: frame is truncated: need at least 51 bytes, got 50"},
      {"data-first", "Zephel carrier error: carrier protocol error: authentication failed"},
      {"wrong-tag", "Zephel carrier error: carrier protocol error: authentication failed"},
      {"accept-short", "Zephel carrier error: carrier protocol error: frame is truncated: need at least 8 bytes, got 6"},
      {"accept-long", "established"},
  };
  for (const auto& [mode, want] : cases) {
    ZephelStandIn node({"--mode", mode});
    EXPECT_EQ(carrier_error(connect_carrier(node.port, h2c(node.port))), want) << mode;
  }
}

TEST(ZephelCarrier, ProfilesDerivePathMagicAndOpening) {
  // A profile with every handshake variation and a server key; the stand-in
  // checks path, content type, magic, extensions, settings and the tag.
  auto profile = zephel::ZephelAntiFingerprint::for_path_mode(zephel::ZephelPathMode::Assets);
  profile.magic_mode = zephel::ZephelMagicMode::Table;
  profile.handshake_polymorphism = true;
  for (bool server_key : {false, true}) {
    std::vector<std::string> args = {"--af", "--af-prefix", "/assets", "--af-suffix", ".woff2", "--magic-mode",
                                     "table", "--polymorphism", "--ticket", "tk"};
    if (server_key) args.insert(args.end(), {"--server-psk", "server-secret", "--server-key-id", "4"});
    ZephelStandIn node(args);
    auto config = h2c(node.port);
    config.anti_fingerprint = profile;
    if (server_key) config.server_key = zephel::ZephelServerKey{"server-secret", 4};
    auto r = connect_carrier(node.port, config, settings_at(SystemClock::instance().unix_seconds(), "tk"));
    ASSERT_TRUE(r) << r.error().to_string() << "\n" << node.process->log_tail();
  }
  // Without polymorphism: no extensions, yet the derived magic.
  auto plain = zephel::ZephelAntiFingerprint::for_path_mode(zephel::ZephelPathMode::Api);
  plain.magic_mode = zephel::ZephelMagicMode::Derived;
  ZephelStandIn node({"--af", "--magic-mode", "derived"});
  auto config = h2c(node.port);
  config.anti_fingerprint = plain;
  auto r = connect_carrier(node.port, config);
  ASSERT_TRUE(r) << r.error().to_string() << "\n" << node.process->log_tail();
  // The open line shows the four settings values and "exts=-", meaning no extensions.
  EXPECT_NE(node.lines("open 1 ")[0].find("settings=4194304,65535,30000,60000 exts=-"), std::string::npos);
}

TEST(ZephelCarrier, PathFollowsTheClockAcrossA300SecondBoundary) {
  ZephelStandIn node({"--af", "--now", "600"});
  auto profile = zephel::ZephelAntiFingerprint::for_path_mode(zephel::ZephelPathMode::Api);
  for (std::uint64_t t : {599, 600}) {
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(t))};
    auto config = h2c(node.port);
    config.anti_fingerprint = profile;
    // The carrier reads the path time from this clock, and settings_at(t) gives created the same
    // second.
    config.clock = &clock;
    auto r = connect_carrier(node.port, config, settings_at(t));
    ASSERT_TRUE(r) << r.error().to_string() << "\n" << node.process->log_tail();
  }
  EXPECT_EQ(node.lines("path-epoch 1 ")[0], "path-epoch 1 1");
  EXPECT_EQ(node.lines("path-epoch 2 ")[0], "path-epoch 2 2");
  const auto p1 = node.lines("request 1 ")[0], p2 = node.lines("request 2 ")[0];
  EXPECT_NE(p1.substr(p1.find("path=")), p2.substr(p2.find("path=")));
  EXPECT_NE(p1.find("path=/api/v2/"), std::string::npos);
}

TEST(ZephelCarrier, OversizedTicketFailsBeforeTheRequest) {
  ZephelStandIn node;
  auto r = connect_carrier(node.port, h2c(node.port),
                           settings_at(SystemClock::instance().unix_seconds(), std::string(70000, 't')));
  EXPECT_EQ(carrier_error(std::move(r)),
            "Zephel carrier error: carrier protocol error: field client_open.ticket_id exceeds the protocol length "
            "limit");
  EXPECT_EQ(node.count("request "), 0u);
}

// ---- pooled streams ----

ZephelKind h2c_kind() {
  ZephelKind k;
  k.psk = ZephelStandIn::psk();
  return k;
}

ProxyConnector connector_for(const ZephelStandIn& node, ZephelKind kind = h2c_kind()) {
  return ProxyConnector("zephel-node", ProxyConnectorConfig{"127.0.0.1", std::move(kind), node.port});
}

// Takes a pointer and strings by value, so the coroutine frame holds nothing that refers to the
// caller's temporaries.
asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> open_on(const ProxyConnector* c, std::string host,
                                                              std::uint16_t port) {
  auto r = co_await c->connect_stream(std::move(host), port);
  co_return r;
}

net::ProxyStreamPtr open_stream(const ProxyConnector& c, const std::string& target, std::uint16_t port = 1) {
  auto r = run_async(open_on(&c, target, port));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// The buffer is sized to n before the read and shrunk to the byte count after it.
asio::awaitable<IoResult<std::size_t>> read_some(net::ProxyStream* s, std::size_t n, Bytes* out) {
  out->resize(n);
  auto r = co_await s->read(*out);
  if (r) out->resize(*r);
  co_return r;
}

asio::awaitable<IoResult<void>> write_all_to(net::ProxyStream* s, Bytes data) {
  auto r = co_await net::write_all(*s, data);
  co_return r;
}

asio::awaitable<IoResult<void>> shutdown_of(net::ProxyStream* s) {
  auto r = co_await s->shutdown();
  co_return r;
}

// Everything up to end of data (or the error).
asio::awaitable<IoResult<Bytes>> read_to_end(net::ProxyStream* s) {
  Bytes all;
  Bytes buf(65536);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::string sha256_hex(ByteView data) { return hex_encode(crypto::hash(crypto::HashAlg::Sha256, data)); }

// Each stream gets a different seed, so streams that got mixed up would fail the hash check.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return b;
}

// Writes data, shuts down, and reads everything back.
asio::awaitable<IoResult<Bytes>> exchange(net::ProxyStream* s, Bytes data) {
  Bytes copy = data;
  auto writer = [](net::ProxyStream* st, Bytes d) -> asio::awaitable<IoResult<void>> {
    auto w = co_await net::write_all(*st, d);
    if (!w) co_return w;
    auto sh = co_await st->shutdown();
    co_return sh;
  };
  auto ex = co_await asio::this_coro::executor;
  auto wrote = asio::co_spawn(ex, writer(s, std::move(copy)), asio::use_future);
  auto back = co_await read_to_end(s);
  // Waits for the writer only after the read has finished.
  auto w = wrote.get();
  if (!w) co_return std::unexpected(w.error());
  co_return back;
}

TEST(ZephelPool, SixtyFourStreamsOfOneMegabyteEachWay) {
  quorb::test::TcpEchoServer echo;
  ZephelStandIn node({"--quiet-data"});
  auto c = connector_for(node);
  std::vector<std::future<bool>> done;
  // 64 streams, each with its own seed and 1 MiB each way, all started before any is awaited.
  for (int i = 0; i < 64; ++i) {
    auto one = [](const ProxyConnector* con, std::uint16_t port, int seed) -> asio::awaitable<bool> {
      auto s = co_await con->connect_stream("127.0.0.1", port);
      if (!s) co_return false;
      Bytes data = pattern(1 << 20, static_cast<std::uint8_t>(seed));
      const std::string want = sha256_hex(data);
      auto back = co_await exchange(s->get(), std::move(data));
      co_return back && sha256_hex(*back) == want;
    };
    done.push_back(asio::co_spawn(quorb::test::test_runtime().executor(), one(&c, echo.port(), i), asio::use_future));
  }
  int ok = 0;
  for (auto& f : done) ok += f.get() ? 1 : 0;
  EXPECT_EQ(ok, 64);
  // At most 32 streams at once on a session.
  EXPECT_GE(node.count("sessions "), 2u);
}

TEST(ZephelPool, StreamReadsWritesAndEnds) {
  ZephelStandIn node;
  auto c = connector_for(node);
  auto s = open_stream(c, "echo.ctl");
  ASSERT_TRUE(run_async(write_all_to(s.get(), pattern(25, 1))));
  Bytes got;
  std::vector<std::size_t> sizes;
  // 25 echoed bytes read in 10-byte chunks come back as 10, 10, 5.
  for (int i = 0; i < 3; ++i) {
    auto n = run_async(read_some(s.get(), 10, &got));
    ASSERT_TRUE(n);
    sizes.push_back(*n);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  // Two shutdowns send one StreamFin; writes after it fail; dropping sends no Release.
  ASSERT_TRUE(run_async(shutdown_of(s.get())));
  ASSERT_TRUE(run_async(shutdown_of(s.get())));
  auto w = run_async(write_all_to(s.get(), pattern(3, 0)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "Zephel stream already closed for writing");
  auto end = run_async(read_some(s.get(), 10, &got));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  s.reset();
  auto other = open_stream(c, "echo.ctl");  // a marker after the drop
  node.wait("stream=3 kind=1");
  // The two shutdowns above must add up to exactly one StreamFin for stream 1.
  EXPECT_EQ(node.count("stream-fin-in 1 stream=1"), 1u);
  // A Datagram on a pooled stream is dropped: only the echo arrives.
  auto d = open_stream(c, "datagram.ctl");
  auto back = run_async(exchange(d.get(), pattern(100, 9)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pattern(100, 9));
}

TEST(ZephelPool, GoAwayEndsStreamsWithoutAnswer) {
  ZephelStandIn node;
  auto c = connector_for(node);
  auto s = open_stream(c, "goaway.ctl");
  // After a GoAway the stream ends cleanly with no data, and later writes fail because the writer
  // task has stopped.
  auto back = run_async(read_to_end(s.get()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->empty());
  auto w = run_async(write_all_to(s.get(), pattern(10, 0)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "Zephel writer task gone");
  // The next connect makes a new session; none got a GoAway back.
  auto t = open_stream(c, "echo.ctl");
  node.wait("sessions 2");
  EXPECT_EQ(node.count("goaway-in"), 0u);
}

TEST(ZephelPool, ThirtyThirdStreamOpensASecondSessionAndClosedOnesAreReused) {
  ZephelStandIn node;
  auto c = connector_for(node);
  std::vector<net::ProxyStreamPtr> streams;
  // 32 streams fill session 1, so the 33rd opens session 2.
  for (int i = 0; i < 33; ++i) streams.push_back(open_stream(c, "echo.ctl"));
  EXPECT_EQ(node.count("sessions "), 2u);
  EXPECT_TRUE(node.wait_count("stream-open 2 ", 1));
  streams.front().reset();  // Release on session 1
  ASSERT_TRUE(node.wait_count("stream-fin-in 1 ", 1));
  // The driver removed it; the next stream goes to session 1 again.
  streams.push_back(open_stream(c, "echo.ctl"));
  // 32 earlier opens plus this one make 33 on session 1; session 2 still has only its one.
  EXPECT_TRUE(node.wait_count("stream-open 1 ", 33));
  EXPECT_EQ(node.count("stream-open 2 "), 1u);
}

TEST(ZephelPool, SessionsEndWhenIdleOrSpent) {
  ManualClock clock{std::chrono::system_clock::now()};
  ZephelStandIn node;
  auto c = connector_for(node);
  // The pool's driver runs on a manual clock with a 5 ms tick, and a session is spent after 3
  // opened streams.
  c.zephel_pool()->driver.clock = &clock;
  c.zephel_pool()->driver.tick = std::chrono::milliseconds(5);
  c.zephel_pool()->max_opened_streams = 3;
  // Each stream is opened and dropped at once, which spends session 1 without leaving it anything
  // open.
  for (int i = 0; i < 3; ++i) open_stream(c, "echo.ctl").reset();
  // The spent session is never chosen again: the fourth opens a second one.
  auto fourth = open_stream(c, "echo.ctl");
  EXPECT_EQ(node.count("sessions "), 2u);
  ASSERT_TRUE(node.wait_count("stream-fin-in 1 ", 3));
  clock.advance(std::chrono::seconds(89));
  // 50 ms is ten driver ticks, time enough for a GoAway to appear if the 89 s had been treated as
  // too long.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(node.count("goaway-in"), 0u);
  // This brings the total to 90 s, the idle limit.
  clock.advance(std::chrono::seconds(1));
  // Session 1 is idle for 90 s: it says goodbye; session 2 holds a stream.
  ASSERT_TRUE(node.wait_count("goaway-in 1", 1));
  EXPECT_EQ(node.count("goaway-in 2"), 0u);
  fourth.reset();
  ASSERT_TRUE(node.wait_count("stream-fin-in 2 ", 1));
  // Session 2 becomes idle when its stream is released and ends once 90 s more have passed.
  clock.advance(std::chrono::seconds(90));
  ASSERT_TRUE(node.wait_count("goaway-in 2", 1));
}

TEST(ZephelPool, LargeWriteUnderSmallWindowsKeepsOtherStreamsMoving) {
  // 64 KiB windows with updates delayed by 20 ms make the 1 MiB upload stall often.
  ZephelStandIn node({"--accept-windows", "65536,65536", "--update-delay", "20", "--quiet-data"});
  auto c = connector_for(node);
  auto big = open_stream(c, "sink.ctl");
  auto small = open_stream(c, "echo.ctl");
  Bytes data = pattern(1 << 20, 3);
  // The sink answers with the byte count and SHA-256 hex of what it received.
  const std::string want = fmt::format("{} {}\n", data.size(), sha256_hex(data));
  auto pending = asio::co_spawn(quorb::test::test_runtime().executor(), exchange(big.get(), std::move(data)),
                                asio::use_future);
  // While the big write waits on its window, the small stream must still complete five 1000-byte
  // echoes.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run_async(write_all_to(small.get(), pattern(1000, static_cast<std::uint8_t>(i)))));
    Bytes got;
    std::size_t have = 0;
    while (have < 1000) {
      auto n = run_async(read_some(small.get(), 1000 - have, &got));
      ASSERT_TRUE(n && *n > 0);
      have += *n;
    }
  }
  auto summary = pending.get();
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(std::string(summary->begin(), summary->end()), want);
}

TEST(ZephelPool, CarrierResetFailsOpenStreams) {
  ZephelStandIn node;
  auto c = connector_for(node);
  auto bystander = open_stream(c, "echo.ctl");
  // The reset target closes the whole carrier, so the bystander stream on the same session fails
  // too.
  auto s = open_stream(c, "reset.ctl");
  ASSERT_TRUE(run_async(write_all_to(s.get(), pattern(10, 0))));
  auto back = run_async(read_to_end(s.get()));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(back.error().to_string(), "Zephel session ended: carrier closed before a complete frame was received");
  auto other = run_async(read_to_end(bystander.get()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), IoErrorKind::ConnectionAborted);
}

// ---- pooled connect ----

TEST(ZephelConnect, ConcurrentFirstConnectsShareOneSession) {
  ZephelStandIn node;
  auto c = connector_for(node);
  quorb::test::LogCapture logs;
  // Both connects are started before either is awaited, so they race for the first session.
  auto a = asio::co_spawn(quorb::test::test_runtime().executor(), open_on(&c, "echo.ctl", 1), asio::use_future);
  auto b = asio::co_spawn(quorb::test::test_runtime().executor(), open_on(&c, "echo.ctl", 2), asio::use_future);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(node.count("sessions "), 1u);
  const std::string addr = fmt::format("127.0.0.1:{}", node.port);
  EXPECT_FALSE(logs.wait_for(fmt::format("proxy connector 'zephel-node' starting zephel connect via {} target echo.ctl:1", addr)).empty());
  EXPECT_EQ(logs.wait_for("zephel pooled session established to").size(), 1u);
  EXPECT_FALSE(logs.wait_for("proxy connector 'zephel-node' zephel stream 1 opened to echo.ctl:").empty());
}

TEST(ZephelConnect, FailuresAndResolution) {
  ZephelStandIn node;
  auto c = connector_for(node);
  quorb::test::LogCapture logs;
  // Three opens refused by the driver: the last error.
  auto r = run_async(open_on(&c, std::string(70000, 'h'), 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "handshake failed: Zephel pooled stream open failed: field stream_open.target exceeds the protocol length "
            "limit");
  EXPECT_EQ(node.count("sessions "), 3u);
  EXPECT_FALSE(logs.wait_for("zephel pooled stream open to").empty());

  // A pooled session does not spare the resolution.
  auto ok = open_stream(c, "echo.ctl");
  // The resolver is replaced after a session already exists, showing each connect still resolves
  // the server address.
  c.zephel_pool()->resolver = [](std::string, std::string) -> asio::awaitable<IoResult<net::TcpEndpoints>> {
    co_return io_fail(IoErrorKind::Other, "lookup refused");
  };
  auto refused = run_async(open_on(&c, "echo.ctl", 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("config error: failed to resolve Zephel server address 127.0.0.1:{}: lookup refused", node.port));
  c.zephel_pool()->resolver = [](std::string, std::string) -> asio::awaitable<IoResult<net::TcpEndpoints>> {
    co_return net::TcpEndpoints{};
  };
  auto none = run_async(open_on(&c, "echo.ctl", 2));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            fmt::format("config error: no address resolved for Zephel server 127.0.0.1:{}", node.port));

  // Only the first address is dialled.
  const std::uint16_t dead = quorb::test::free_tcp_port();
  ZephelStandIn fresh;
  auto d = connector_for(fresh);
  d.zephel_pool()->resolver = [dead, good = fresh.port](std::string, std::string) -> asio::awaitable<IoResult<net::TcpEndpoints>> {
    co_return net::TcpEndpoints{loopback(dead), loopback(good)};
  };
  auto first = run_async(open_on(&d, "echo.ctl", 1));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().to_string().find("Zephel pooled stream open failed: "), std::string::npos);
  EXPECT_EQ(fresh.count("request "), 0u);
  EXPECT_FALSE(logs.wait_for(fmt::format("zephel protected TCP connect to 127.0.0.1:{} failed", dead)).empty());
}

// ---- UDP ----

asio::awaitable<ConnectorResult<Bytes>> relay_on(const ProxyConnector* c, std::string host, std::uint16_t port,
                                                 Bytes payload) {
  auto r = co_await c->relay_udp(std::move(host), port, std::move(payload));
  co_return r;
}

ConnectorResult<Bytes> relay(const ProxyConnector& c, const std::string& host, std::uint16_t port, Bytes payload) {
  return run_async(relay_on(&c, host, port, std::move(payload)));
}

TEST(ZephelUdp, CachedSessionsAndTheirEnd) {
  quorb::test::UdpEchoServer echo;
  // The clock moves 91 s ahead of the stand-in's: it allows 5 epochs either way.
  ManualClock clock{std::chrono::system_clock::now()};
  ZephelStandIn node({"--epoch-slack", "5"});
  auto c = connector_for(node);
  c.zephel_pool()->driver.clock = &clock;
  // The first relay opens a session and caches it under the host:port key.
  auto a = relay(c, "127.0.0.1", echo.port(), pattern(40, 1));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(*a, pattern(40, 1));
  // 30 s later the cached session is reused, so there is still one session and one UDP stream
  // (kind=2).
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(relay(c, "127.0.0.1", echo.port(), pattern(41, 2)));
  EXPECT_EQ(node.count("sessions "), 1u);
  EXPECT_EQ(node.count("kind=2"), 1u);
  // 61 s after the last relay the cached session is not reused: a second session opens and the
  // first gets a GoAway.
  clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(relay(c, "127.0.0.1", echo.port(), pattern(42, 3)));
  EXPECT_EQ(node.count("sessions "), 2u);
  ASSERT_TRUE(node.wait_count("goaway-in 1", 1));

  // Another stream's datagram is skipped.
  auto skipped = relay(c, "other.ctl", 53, pattern(5, 4));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, pattern(5, 4));
  // StreamFin before the reply.
  auto fin = relay(c, "fin.ctl", 53, pattern(5, 5));
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().io_error()->kind(), IoErrorKind::UnexpectedEof);
  EXPECT_NE(fin.error().to_string().find("zephel UDP stream closed before reply"), std::string::npos);
  // Session faults while waiting read as carrier faults, and remove the entry.
  const struct {
    const char* host;
    std::string text;
  } faults[] = {
      {"short.ctl", "relay failed: carrier protocol error: frame is truncated: need at least 8 bytes, got 3"},
      {"unopened.ctl", "relay failed: carrier protocol error: unknown stream 1001"},
  };
  // Each fault comes back as a Relay error of kind Other and removes that host:port entry from the
  // cache.
  for (const auto& f : faults) {
    auto r = relay(c, f.host, 53, pattern(5, 5));
    ASSERT_FALSE(r) << f.host;
    EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::Other) << f.host;
    EXPECT_EQ(r.error().to_string(), f.text);
    EXPECT_FALSE(c.zephel_udp_sessions()->entries.contains(std::string(f.host) + ":53"));
  }
  // A time-out removes the entry (port 443: one second).
  auto late = relay(c, "silent.ctl", 443, pattern(5, 6));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().io_error()->kind(), IoErrorKind::TimedOut);
  EXPECT_NE(late.error().to_string().find("Zephel UDP relay to silent.ctl:443 timed out"), std::string::npos);
  EXPECT_FALSE(c.zephel_udp_sessions()->entries.contains("silent.ctl:443"));
  // A carrier the node closed: Relay, then a new session.
  ASSERT_TRUE(relay(c, "close.ctl", 53, pattern(5, 7)));
  node.wait("reset ");
  const auto before = node.count("sessions ");
  // The cached entry still points at the closed carrier, so this call fails with Relay and the
  // next one builds a new session.
  auto broken = relay(c, "close.ctl", 53, pattern(5, 8));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ConnectorError::Kind::Relay);
  ASSERT_TRUE(relay(c, "close.ctl", 53, pattern(5, 9)));
  EXPECT_EQ(node.count("sessions "), before + 1);
}

TEST(ZephelUdp, ConcurrentCallsTakeTurns) {
  ZephelStandIn node;
  auto c = connector_for(node);
  // Two relays to the same host on different ports are started together.
  auto a = asio::co_spawn(quorb::test::test_runtime().executor(), relay_on(&c, "slow.ctl", 200, pattern(3, 1)),
                          asio::use_future);
  auto b = asio::co_spawn(quorb::test::test_runtime().executor(), relay_on(&c, "slow.ctl", 201, pattern(3, 2)),
                          asio::use_future);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // The second datagram left only after the first reply came back.
  const auto in = node.lines("datagram-in");
  const auto out = node.lines("frame-out 1 Datagram");
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(out.size(), 1u);
  std::ifstream log(node.process->log_path());
  std::vector<std::string> order;
  // The first 11 characters cover both "datagram-in" and "frame-out 1", so this order check
  // ignores the rest of each line.
  for (std::string line; std::getline(log, line);)
    if (line.starts_with("datagram-in") || line.starts_with("frame-out 1 Datagram")) order.push_back(line.substr(0, 11));
  EXPECT_EQ(order, (std::vector<std::string>{"datagram-in", "frame-out 1", "datagram-in"}));
}

}  // namespace
}  // namespace quorb::connector
