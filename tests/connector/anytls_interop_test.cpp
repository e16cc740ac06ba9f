// The AnyTLS session pool and the connector's AnyTLS paths against the
// AnyTLS stand-in server.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/timeout.h"
#include "connector/anytls_pool.h"
#include "connector/proxy_connector.h"
#include "crypto/hash.h"
#include "protocol/anytls/stream.h"
#include "support/anytls_standin.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/mute_node.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
using protocol::anytls::AnyTlsClientSession;
using quorb::test::AnyTlsStandIn;
using quorb::test::run_async;
using SessionPtr = AnyTlsSessionPool::SessionPtr;
using Outcome = ConnectorResult<SessionPtr>;

// Every connector here uses this kind: the node's password, localhost as the name, and the node's
// certificate as a string.
AnyTlsKind kind_for(const AnyTlsStandIn& node) {
  return AnyTlsKind{AnyTlsStandIn::kPassword, "localhost", std::nullopt, node.cert.cert.string(), false};
}
// Port 0 means the node's own port. Any other port points the same kind at another listener, as
// the refusal cases do.
ProxyConnector connector_for(const AnyTlsStandIn& node, std::uint16_t port = 0) {
  return ProxyConnector("anytls-node", ProxyConnectorConfig{"127.0.0.1", kind_for(node), port ? port : node.port});
}

// Goes to the pool directly instead of through connect_stream, so a test sees the shared session
// pointer and can compare it across callers.
asio::awaitable<Outcome> session_of(const ProxyConnector* c) {
  auto r = co_await c->anytls_pool().value()->get_or_create(std::get<AnyTlsKind>(c->kind()), c->server(), c->server_port());
  co_return r;
}
// Runs one request to completion on the test runtime.
Outcome session_now(const ProxyConnector& c) { return run_async(session_of(&c)); }

// n requests started together on the test runtime; results in order.
std::vector<Outcome> concurrent_sessions(const ProxyConnector& c, int n) {
  // All n coroutines are spawned before any future is waited on, so their requests overlap inside
  // the pool.
  std::vector<std::future<Outcome>> futures;
  for (int i = 0; i < n; ++i)
    futures.push_back(asio::co_spawn(quorb::test::test_runtime().executor(), session_of(&c), asio::use_future));
  std::vector<Outcome> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

// Comparing hex digests keeps failure messages short for large payloads.
std::string sha256_hex(ByteView b) { return hex_encode(crypto::hash(crypto::HashAlg::Sha256, b)); }

// Deterministic bytes: the same n and seed always give the same output, and each byte is the top
// eight bits of a 32-bit state that advances once per byte. Sender and checker can therefore
// rebuild the data on their own.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The shutdown after the write ends the sending direction, which lets the echo side finish and
// read_all see its zero-length read.
asio::awaitable<IoResult<void>> send_then_fin(net::ProxyStream* s, ByteView data) {
  auto w = co_await net::write_all(*s, data);
  if (!w) co_return w;
  co_return co_await s->shutdown();
}

// Reads until a zero-byte read marks the end of the stream. Any error discards what was collected
// so far.
asio::awaitable<IoResult<Bytes>> read_all(net::ProxyStream* s) {
  Bytes out;
  Bytes buf(32768);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// connect_stream, then data both ways at once; the echo that came back.
asio::awaitable<IoResult<Bytes>> echo_through(const ProxyConnector* c, std::string host, std::uint16_t echo_port,
                                              Bytes data) {
  using namespace asio::experimental::awaitable_operators;
  auto stream = co_await c->connect_stream(std::move(host), echo_port);
  if (!stream) co_return io_fail(IoErrorKind::Other, stream.error().to_string());
  // Sending and reading run together, so an echo bigger than the socket buffers cannot stall a
  // writer that is waiting for a reader.
  auto both = co_await (send_then_fin(stream->get(), data) && read_all(stream->get()));
  // A write failure takes precedence. Otherwise the read result is returned as it is, error or
  // bytes.
  if (!std::get<0>(both)) co_return std::unexpected(std::get<0>(both).error());
  co_return std::get<1>(both);
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  // Linux lists each thread under /proc/self/task with its name in comm. Where that directory
  // can't be opened, the list is empty.
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    // Skips the . and .. entries.
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  closedir(d);
  return out;
}
std::size_t pool_threads() {
  auto names = thread_names();
  // Linux keeps at most 15 characters of a thread name, so threads are matched on this
  // 15-character text.
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), "quorb-anytls-po"));
}
// Waits (10 s at most) until the pools' workers and drop threads number n.
std::size_t wait_for_pool_threads(std::size_t n) {
  // Polls because the threads exit asynchronously after the last reference goes. The final count
  // is returned so a failing EXPECT shows it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool_threads() != n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pool_threads();
}

TEST(AnyTlsPool, ConcurrentFirstRequestsShareOneCreation) {
  AnyTlsStandIn node;
  ProxyConnector c = connector_for(node);
  // All ten first requests must get the same session pointer.
  auto results = concurrent_sessions(c, 10);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *results[0]);
  }
  // A stream round trip makes sure the stand-in has seen everything.
  auto back = run_async(echo_through(&c, "echo.ctl", 1, Bytes{'x'}));
  ASSERT_TRUE(back);
  // One session on the node means the other nine shared the first creation instead of starting
  // their own.
  EXPECT_EQ(node.sessions_after(1), 1u);
  EXPECT_EQ(c.anytls_pool().value()->size(), 1u);

  // The same kind and text to all ten when creation fails.
  ProxyConnector refused = connector_for(node, quorb::test::free_tcp_port());
  auto failures = concurrent_sessions(refused, 10);
  for (const auto& r : failures) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Handshake);
    EXPECT_EQ(r.error().to_string(), failures[0].error().to_string());
  }
  EXPECT_EQ(failures[0].error().to_string().find("handshake failed: anytls tls connect failed: "), 0u)
      << failures[0].error().to_string();
  // A failed creation leaves no entry in the pool.
  EXPECT_EQ(refused.anytls_pool().value()->size(), 0u);
}

TEST(AnyTlsPool, FailureIsNotCached) {
  // Counted before the scope so the check after it can see the pool's threads return to this
  // number.
  const std::size_t before = pool_threads();
  {
    const std::uint16_t port = quorb::test::free_tcp_port();
    // This kind carries no certificate path, unlike kind_for.
    AnyTlsKind kind{AnyTlsStandIn::kPassword, "localhost", std::nullopt, std::nullopt, true};
    ProxyConnector c("anytls-node", ProxyConnectorConfig{"127.0.0.1", kind, port});
    // The node is started only after the first attempt, on the port that attempt found closed.
    std::unique_ptr<AnyTlsStandIn> node;
    auto first = session_now(c);
    ASSERT_FALSE(first);
    EXPECT_EQ(c.anytls_pool().value()->size(), 0u);
    node = std::make_unique<AnyTlsStandIn>(std::vector<std::string>{}, port);
    // The retry creates a session anew, which shows the earlier failure was not stored.
    auto second = session_now(c);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(node->sessions_after(1), 1u);
  }
  // The pool's drop thread releases the session after the connector went:
  // nothing is left half released when the process ends.
  EXPECT_EQ(wait_for_pool_threads(before), before);
}

// A server that accepts and never answers holds a creation only for the
// pool's limit: every caller gets the time-out, the connection closes and
// no entry is left, so the node works again once the server does.
TEST(AnyTlsPool, SilentServerFailsCreationWithinItsLimit) {
  auto mute = std::make_unique<quorb::test::MuteNode>(false);
  const std::uint16_t port = mute->port();
  AnyTlsKind kind{AnyTlsStandIn::kPassword, "localhost", std::nullopt, std::nullopt, true};
  ProxyConnector c("anytls-node", ProxyConnectorConfig{"127.0.0.1", kind, port});
  // Lowers the pool's creation limit to 500 ms so the silent server holds each creation only
  // briefly.
  c.anytls_pool().value()->set_create_limit(std::chrono::milliseconds(500));
  // Each caller waits far longer than the pool's limit, so a creation that
  // hangs shows as a caller's time-out.
  auto bounded = [](const ProxyConnector* conn) -> asio::awaitable<std::optional<Outcome>> {
    auto r = co_await with_timeout(session_of(conn), std::chrono::seconds(30));
    co_return r;
  };
  std::vector<std::future<std::optional<Outcome>>> callers;
  for (int i = 0; i < 3; ++i)
    callers.push_back(asio::co_spawn(quorb::test::test_runtime().executor(), bounded(&c), asio::use_future));
  // All three callers must get this exact text. one_served_and_closed below confirms that one
  // connection was made.
  const std::string expected =
      "handshake failed: anytls tls connect failed: timed out connecting to 127.0.0.1:" + std::to_string(port);
  for (auto& f : callers) {
    auto r = f.get();
    // A nullopt would mean the caller's own 30 s ran out before the pool's limit ended the
    // creation.
    ASSERT_TRUE(r.has_value()) << "the creation outlived its limit";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ConnectorError::Kind::Handshake);
    EXPECT_EQ(r->error().to_string(), expected);
  }
  EXPECT_EQ(c.anytls_pool().value()->size(), 0u);
  // The mute node saw exactly one connection and saw it closed, so the timed-out creation released
  // its socket.
  EXPECT_TRUE(mute->one_served_and_closed());

  // Frees the port so a working node can listen on it.
  mute.reset();
  AnyTlsStandIn node({}, port);
  auto next = session_now(c);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(node.sessions_after(1), 1u);
}

TEST(AnyTlsPool, CancelledFirstCallerLeavesTheSessionForOthers) {
  // The node holds its handshake, and the first caller gives up after 200 ms while the handshake
  // is held.
  AnyTlsStandIn node({"--hold-handshake", "1500"});
  ProxyConnector c = connector_for(node);
  auto first = asio::co_spawn(
      quorb::test::test_runtime().executor(),
      [](const ProxyConnector* conn) -> asio::awaitable<bool> {
        auto r = co_await with_timeout(session_of(conn), std::chrono::milliseconds(200));
        co_return r.has_value();
      }(&c),
      asio::use_future);
  // Waiting for this log line makes sure the first creation is in progress before the other nine
  // ask.
  node.wait("handshake held");
  auto others = concurrent_sessions(c, 9);
  EXPECT_FALSE(first.get());  // gave up while the handshake was held
  for (const auto& r : others) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *others[0]);
  }
  auto next = session_now(c);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, *others[0]);
  // One held handshake means the nine reused the creation that the cancelled caller started.
  EXPECT_EQ(node.lines("handshake held").size(), 1u);
}

TEST(AnyTlsPool, ClosedSessionIsReplacedWhileOldStreamsKeepTheirState) {
  AnyTlsStandIn node;
  ProxyConnector c = connector_for(node);
  // The stream is opened before the session is fetched, so old_session is the session old_stream
  // runs on.
  auto old_stream = run_async(c.connect_stream("echo.ctl", 1));
  ASSERT_TRUE(old_stream);
  auto old_session = session_now(c);
  ASSERT_TRUE(old_session);
  ASSERT_TRUE(run_async(net::write_all(**old_stream, as_bytes("kept"))));
  // Waits until the node has sent the echo back, so the bytes sit in the old stream before its
  // session ends.
  node.wait("frame out cmd=2 Psh sid=1 ");
  // A stream to alert.ctl makes the node end the whole session: reading that stream fails and the
  // session reports closed.
  auto alert = run_async(c.connect_stream("alert.ctl", 1));
  ASSERT_TRUE(alert);
  auto ended = run_async(read_all(alert->get()));
  EXPECT_FALSE(ended);
  ASSERT_TRUE((*old_session)->closed());

  // The pool replaces a closed session with a new one instead of returning the closed one.
  auto fresh = session_now(c);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *old_session);
  EXPECT_FALSE((*fresh)->closed());
  // The old stream still holds its data, then reports the old session's end.
  Bytes buf(16);
  auto n = run_async((*old_stream)->read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(as_chars(ByteView(buf).first(*n)), "kept");
  auto after = run_async((*old_stream)->read(buf));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "anytls session closed: anytls peer sent alert: stand-in alert");
  // Two sessions in all: the original and its replacement.
  EXPECT_EQ(node.sessions_after(2), 2u);
}

TEST(AnyTlsPool, CopiesShareThePoolSeparateConnectorsDoNot) {
  AnyTlsStandIn node;
  ProxyConnector a = connector_for(node);
  // A copy shares the pool pointer. A separately built connector has its own pool, so the three
  // requests make two sessions.
  ProxyConnector copy = a;
  ProxyConnector b = connector_for(node);
  EXPECT_EQ(a.anytls_pool().value(), copy.anytls_pool().value());
  EXPECT_NE(a.anytls_pool().value(), b.anytls_pool().value());
  auto sa = session_now(a);
  auto sc = session_now(copy);
  auto sb = session_now(b);
  ASSERT_TRUE(sa && sc && sb);
  EXPECT_EQ(*sa, *sc);
  EXPECT_NE(*sa, *sb);
  EXPECT_EQ(node.sessions_after(2), 2u);

  // Keys compare texts exactly: an sni with blanks is another key.
  AnyTlsKind blanks = kind_for(node);
  blanks.sni = "localhost ";
  auto other = run_async(a.anytls_pool().value()->get_or_create(blanks, a.server(), a.server_port()));
  // Creation may fail with this name, so the pointer is compared only on success.
  if (other) {
    EXPECT_NE(*other, *sa);
  }
  AnyTlsKind none = kind_for(node);
  none.sni.reset();
  auto named = run_async(a.anytls_pool().value()->get_or_create(none, "localhost", node.port));
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_NE(*named, *sa);
}

TEST(AnyTlsPool, ReleaseFromThePoolWorkerEndsCleanly) {
  AnyTlsStandIn node;
  const std::size_t before = pool_threads();
  // Held in a shared_ptr so the last reference can be moved into a coroutine on the pool's own
  // runtime.
  auto c = std::make_shared<ProxyConnector>(connector_for(node));
  ASSERT_TRUE(session_now(*c));
  // The first session adds one thread with the pool's name.
  EXPECT_EQ(pool_threads(), before + 1);
  auto& runtime = c->anytls_pool().value()->runtime();
  // The last reference goes on the pool's own worker.
  std::promise<void> released;
  asio::co_spawn(
      runtime.executor(),
      [](std::shared_ptr<ProxyConnector> conn, std::promise<void>* done) -> asio::awaitable<void> {
        // The reset runs the connector's destructor on the pool's worker thread itself. The
        // promise then tells the test thread that the reset has returned.
        conn.reset();
        done->set_value();
        co_return;
      }(std::move(c), &released),
      asio::detached);
  released.get_future().get();
  // Both the worker and the drop thread go; the session's connection closes.
  node.wait("conn 1 closed");
  EXPECT_EQ(wait_for_pool_threads(before), before);
}

TEST(AnyTlsConnect, MebibyteEachWayAndTwoHundredStreamsOnOneSession) {
  AnyTlsStandIn node({"--quiet-data"});
  quorb::test::TcpEchoServer echo;
  ProxyConnector c = connector_for(node);
  // 1 << 20 bytes is one mebibyte.
  const Bytes mib = pattern(1 << 20, 3);
  auto back = run_async(echo_through(&c, "127.0.0.1", echo.port(), mib));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->size(), mib.size());
  EXPECT_EQ(sha256_hex(*back), sha256_hex(mib));

  std::vector<std::future<IoResult<Bytes>>> flows;
  std::vector<Bytes> sent;
  // Sizes run from 3000 to 3000 + 199 × 37 = 10363 bytes, each with its own seed, so a stream that
  // received another stream's data fails its digest check.
  for (unsigned i = 0; i < 200; ++i) {
    sent.push_back(pattern(3000 + i * 37, i + 10));
    flows.push_back(asio::co_spawn(quorb::test::test_runtime().executor(), echo_through(&c, "127.0.0.1", echo.port(), sent.back()),
                                   asio::use_future));
  }
  for (unsigned i = 0; i < flows.size(); ++i) {
    auto r = flows[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    EXPECT_EQ(sha256_hex(*r), sha256_hex(sent[i])) << i;
  }
  // All 201 streams, the mebibyte one included, went over a single session.
  EXPECT_EQ(node.sessions_after(1), 1u);
}

TEST(AnyTlsConnect, RelayUdp) {
  AnyTlsStandIn node;
  quorb::test::UdpEchoServer echo;
  ProxyConnector c = connector_for(node);

  // A fixed payload padded with zeros to 512 bytes; the echo must return it unchanged.
  Bytes query = hex_decode("123401000001000000000000076578616d706c6503636f6d0000010001").value();
  query.resize(512, 0);
  auto reply = run_async(c.relay_udp("127.0.0.1", echo.port(), query));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, query);
  Bytes port(2);
  // The echo port as two big-endian bytes, in the form the node logs.
  store_be16(port.data(), echo.port());
  // The first data frame on stream 1 must carry the fixed bytes, the hex of
  // sp.v2.udp-over-tcp.arpa, and the address bytes ending with the echo port.
  const std::string dest_line = node.wait("frame in cmd=2 Psh sid=1 ");
  EXPECT_NE(dest_line.find("hex=02000000010023" "0317" + hex_encode(as_bytes("sp.v2.udp-over-tcp.arpa")) + "0000" "01" +
                           "017f000001" + hex_encode(port)),
            std::string::npos)
      << dest_line;
  // Stream 1 is finished after its single exchange.
  EXPECT_NE(node.wait("frame in cmd=3 Fin sid=1 ").find("hex=03000000010000"), std::string::npos);

  // 65535 bytes go out with the length FF FF (too big for a UDP datagram on
  // the far side, so no reply comes and the exchange is given up).
  auto big = run_async(with_timeout(c.relay_udp("127.0.0.1", echo.port(), Bytes(65535, 0x61)),
                                    std::chrono::milliseconds(1500)));
  // No value means with_timeout gave up after 1500 ms.
  EXPECT_FALSE(big.has_value());
  EXPECT_NE(node.wait("frame in cmd=2 Psh sid=2 len=65535 ").find("hex=0200000002ffffffff6161"), std::string::npos);
  node.wait("stream 2 uot packet to 127.0.0.1:" + std::to_string(echo.port()) + " bytes=65535");

  // One byte more is refused locally with InvalidInput and reported as a Relay error.
  auto too_big = run_async(c.relay_udp("127.0.0.1", echo.port(), Bytes(65536, 0)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), ConnectorError::Kind::Relay);
  ASSERT_TRUE(too_big.error().io_error());
  EXPECT_EQ(too_big.error().io_error()->kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(too_big.error().io_error()->to_string(), "anytls udp payload exceeds u16::MAX");
}

}  // namespace
}  // namespace quorb::connector
