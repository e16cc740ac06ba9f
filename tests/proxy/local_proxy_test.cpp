/*
 * Drives LocalProxy end to end over real loopback sockets: lifecycle (start, stop, restart, bind
 * errors, draining on stop, runtime teardown, worker placement, accept back-off), SOCKS5 sessions
 * direct and through a node, and HTTP forwarding and CONNECT. Each test starts a proxy, connects
 * TestSocket clients to it, and points them at helper servers such as an echo server, an HTTP
 * origin or a raw target node. It then checks the bytes on the wire, the events the recording sink
 * saw and the stats counters, read after wait_idle so sessions have ended. Session errors are
 * found by the client's own address, which the proxy writes as a "peer=" prefix.
 */
#include "proxy/local_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/named_runtime.h"
#include "proxy/log.h"
#include "proxy_test_support.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/fd_count.h"
#include "support/free_port.h"
#include "support/http_origin.h"
#include "support/log_capture.h"

namespace quorb::proxy {
namespace {

using namespace test;
using quorb::test::HttpOrigin;
using quorb::test::pattern_bytes;
using quorb::test::run_async;
using quorb::test::TcpEchoServer;
using Closed = LocalProxyEvent::ConnectionClosed;
using Established = LocalProxyEvent::ConnectionEstablished;
using ErrorEvent = LocalProxyEvent::Error;
using Decision = LocalProxyEvent::RouteDecision;

// SOCKS5 replies with codes 0, 1 and 2 and an all-zero IPv4 address; the explicit length keeps the
// embedded NULs.
const std::string kReplyOk("\x05\x00\x00\x01\0\0\0\0\0\0", 10);
const std::string kReplyFailure("\x05\x01\x00\x01\0\0\0\0\0\0", 10);
const std::string kReplyNotAllowed("\x05\x02\x00\x01\0\0\0\0\0\0", 10);

// The client's own IPv4 loopback address and port, in the same form the proxy uses in its "peer="
// prefix.
std::string local_peer(const TestSocket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A free port with no listener, so connecting to it is refused.
std::uint16_t closed_port() { return quorb::test::free_tcp_port(); }

// The session error event of a client.
std::optional<ErrorEvent> session_error(const RecordingSink& sink, const TestSocket& client) {
  // Only errors from the session source whose text begins with this client's prefix match, which
  // separates clients sharing one sink; the result is whatever wait_for_kind returns, empty when
  // nothing matched.
  const std::string prefix = "peer=" + local_peer(client) + " ";
  return sink.wait_for_kind<ErrorEvent>(
      [&](const ErrorEvent& e) { return e.source == "local_proxy.session" && e.message.starts_with(prefix); });
}

std::string session_error_text(const RecordingSink& sink, const TestSocket& client) {
  auto e = session_error(sink, client);
  // A placeholder text instead of an empty optional lets EXPECT_EQ print a readable mismatch.
  if (!e) return "<no session error>";
  return e->message.substr(("peer=" + local_peer(client) + " ").size());
}

// ---- lifecycle ----

TEST(LocalProxyLifecycle, StartStopAndErrors) {
  RunningProxy p(hanging_node(), global_mode());
  EXPECT_NE(p.port, 0);
  // Starting a running proxy fails with the already-running text and leaves the first listener
  // untouched.
  auto again = run_async(p.proxy->start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "代理服务已在运行");

  // A second proxy on the same port fails to bind, reports the OS error 98 text, and stays not
  // running.
  LocalProxy other("127.0.0.1:" + std::to_string(p.port), hanging_node(), global_mode());
  auto clash = run_async(other.start());
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), LocalProxyError::Kind::BindFailed);
  EXPECT_EQ(clash.error().to_string(), "绑定端口失败: Address already in use (os error 98)");
  EXPECT_FALSE(other.running());

  ASSERT_TRUE(p.proxy->stop());
  // A second stop fails with the not-running text.
  auto twice = p.proxy->stop();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "代理服务未运行");

  // A stopped proxy starts again; counters live on.
  auto restarted = run_async(p.proxy->start());
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  // The restart binds anew and returns a nonzero port.
  EXPECT_NE(*restarted, 0);
}

// Stop returns once the accept loop has ended: its last line is written
// before stop returns, and nothing of the listener logs afterwards.
TEST(LocalProxyLifecycle, StopReturnsAfterTheAcceptLoopEnded) {
  const auto& logger = held_logger(kLocalProxyLogTarget);
  quorb::test::LineCount exits(logger, "local proxy accept loop exiting");
  // An empty pattern counts every line of the logger, so any line written after stop shows up.
  quorb::test::LineCount lines(logger, "");
  for (std::size_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    LocalProxy proxy("127.0.0.1:0", hanging_node(), global_mode());
    auto port = run_async(proxy.start());
    ASSERT_TRUE(port) << port.error().to_string();
    ASSERT_TRUE(proxy.stop());
    // After each stop exactly one more exit line has been logged, so stop waited for the loop.
    EXPECT_EQ(exits.count(), round);
    const std::size_t at_return = lines.count();
    // Gives any late line from the listener time to appear before counting again.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(lines.count(), at_return) << "the listener logged after stop returned";
  }
}

TEST(LocalProxyLifecycle, ListenAddressForms) {
  LocalProxy by_name("localhost:0", hanging_node(), global_mode());
  auto port = run_async(by_name.start());
  ASSERT_TRUE(port) << port.error().to_string();
  // Connecting to the returned loopback port proves the name was resolved and bound.
  TestSocket::connect_tcp(*port);  // listening on a loopback address of the name
  ASSERT_TRUE(by_name.stop());

  // A listen address without a port fails with the bind error and no socket is opened.
  LocalProxy no_port("127.0.0.1", hanging_node(), global_mode());
  auto r = run_async(no_port.start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "绑定端口失败: invalid socket address");

  LocalProxy v6("[::1]:0", hanging_node(), global_mode());
  auto p6 = run_async(v6.start());
  ASSERT_TRUE(p6) << p6.error().to_string();
  // The true argument makes the client connect over IPv6 to the bracketed listener.
  TestSocket::connect_tcp(*p6, true);
}

TEST(LocalProxyLifecycle, FreshStatsAreZero) {
  // A proxy that was never started still reports its full stats: exactly 8 counters and 3 gauges,
  // all zero, and no tags; adding a metric breaks the size checks.
  LocalProxy p("127.0.0.1:0", hanging_node(), global_mode());
  auto s = p.stats_snapshot();
  const std::vector<std::string> counters{"bytes_up",
                                          "bytes_down",
                                          "bytes_total",
                                          "tcp_connections_total",
                                          "local_proxy.total_connections",
                                          "local_proxy.proxied_connections",
                                          "local_proxy.direct_connections",
                                          "local_proxy.rejected_connections"};
  ASSERT_EQ(s.counters.size(), counters.size());
  for (const auto& c : counters) EXPECT_EQ(s.counters.at(c), 0u) << c;
  ASSERT_EQ(s.gauges.size(), 3u);
  for (const auto& g : {"tcp_connections_active", "active_connections", "local_proxy.active_connections"})
    EXPECT_EQ(s.gauges.at(g), 0) << g;
  EXPECT_TRUE(s.tags.empty());
}

// A plain blocking connect; true only when it fails with ECONNREFUSED, meaning nothing listens on
// the port.
bool connection_refused(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// Asks the origin for an n-byte body; Connection: close makes the origin end the connection after
// it.
std::string download_request(std::size_t n) {
  return "GET /bytes?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
}

// Several downloads are under way when the proxy stops: each finishes
// complete, the counters settle on what passed, and no descriptor is left.
TEST(LocalProxyLifecycle, StopLetsOpenTransfersFinishAndRefusesNewClients) {
  HttpOrigin origin;
  RunningProxy p(hanging_node(), global_mode());
  constexpr int kClients = 8;
  // Eight clients each download 4 MiB, and a first 256 KiB per client is read so every transfer is
  // under way before stop.
  constexpr std::size_t kBody = 4 << 20;
  const int fds_before = quorb::test::open_fd_count();
  std::vector<TestSocket> clients;
  std::vector<std::string> got(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(TestSocket::connect_tcp(p.port));
    ASSERT_EQ(socks5_connect(clients.back(), 1, "127.0.0.1", origin.port()), kReplyOk);
    clients.back().send_all(download_request(kBody));
  }
  for (int i = 0; i < kClients; ++i) got[i] = clients[i].read_exactly(256 << 10);

  ASSERT_TRUE(p.proxy->stop());
  // The listener closes asynchronously after stop, so refusal is polled.
  EXPECT_TRUE(eventually([&] { return connection_refused(p.port); })) << "the listener stays open after stop";

  std::uint64_t down = 0;
  for (int i = 0; i < kClients; ++i) {
    // The rest of each body still arrives after stop, and the half-close lets each session finish
    // its upload side.
    got[i] += read_until_close(clients[i]);
    clients[i].shutdown_write();
    down += got[i].size();
    auto body_at = got[i].find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    // Body length is the total minus the head and its 4-byte terminator.
    EXPECT_EQ(got[i].size() - body_at - 4, kBody);
    EXPECT_TRUE(got[i].compare(body_at + 4, std::string::npos, pattern_bytes(kBody)) == 0) << "body differs";
  }
  p.wait_idle();
  auto closed = p.sink->all<Closed>();
  EXPECT_EQ(closed.size(), std::size_t{kClients});
  for (const auto& c : closed) {
    EXPECT_EQ(c.protocol, "direct");
    // bytes_down exceeds the body because it also counts the response head.
    EXPECT_GT(c.bytes_down, kBody);
  }
  EXPECT_EQ(p.counter("local_proxy.direct_connections"), std::uint64_t{kClients});
  EXPECT_EQ(p.counter("bytes_down"), down);
  // For SOCKS5 sessions the client's request is counted upstream, so bytes_up is eight request
  // lengths.
  EXPECT_EQ(p.counter("bytes_up"), kClients * download_request(kBody).size());
  clients.clear();
  // Strictly fewer: fds_before included the listener, which stop has closed.
  EXPECT_TRUE(eventually([&] { return quorb::test::open_fd_count() < fds_before; }))
      << "descriptors before " << fds_before << " (listener included), after " << quorb::test::open_fd_count();
}

// The runtime that carries the proxy ends while downloads run: nothing
// hangs, every client sees its connection end, and every descriptor of the
// proxy (listener, clients, upstreams, the runtime's own) is released.
TEST(LocalProxyLifecycle, RuntimeEndingWhileTransfersRunReleasesEverything) {
  HttpOrigin origin;
  // Created before counting so the node's descriptors are not taken for a leak.
  const auto node = hanging_node();  // its listener stays open for the process
  const int fds_before = quorb::test::open_fd_count();
  // Two worker threads; block_on runs start on them, and started holds both the block_on result
  // and the start result, hence the two checks and the double dereference.
  auto runtime = std::make_unique<NamedRuntime>("quorb-proxy-end", 2);
  auto proxy = std::make_unique<LocalProxy>("127.0.0.1:0", node, global_mode());
  auto started = runtime->block_on(proxy->start());
  ASSERT_TRUE(started && *started);
  const std::uint16_t port = **started;
  std::vector<TestSocket> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(TestSocket::connect_tcp(port));
    ASSERT_EQ(socks5_connect(clients.back(), 1, "127.0.0.1", origin.port()), kReplyOk);
    // A 1 GiB body cannot finish before the runtime ends; reading 64 KiB first makes sure data is
    // flowing.
    clients.back().send_all(download_request(std::size_t{1} << 30));
    clients.back().read_exactly(64 << 10);
  }
  clients.push_back(TestSocket::connect_tcp(port));  // a session still negotiating
  // Only part of the greeting is sent, so this session is still mid-handshake when the runtime
  // goes.
  clients.back().send_all(std::string("\x05\x01", 2));
  ASSERT_TRUE(proxy->stop());
  // Destroying the runtime ends its workers; every read_until_close below must then return, or the
  // test hangs.
  runtime.reset();
  for (auto& c : clients) read_until_close(c);
  // The proxy is destroyed before counting so its remaining descriptors are released too.
  proxy.reset();
  clients.clear();
  EXPECT_TRUE(eventually([&] { return quorb::test::open_fd_count() <= fds_before; }))
      << "descriptors before " << fds_before << ", after " << quorb::test::open_fd_count();
}

// Records the thread each route decision is made on (the client's worker),
// by the phase the test is in.
class DecisionThreads final : public LocalProxyEventSink {
 public:
  void on_event(const LocalProxyEvent& event) override {
    // Only route decisions are recorded, each under the current phase; phase must stay 0 or 1 to
    // index the two sets.
    if (!std::holds_alternative<Decision>(event.value)) return;
    std::lock_guard lock(mutex_);
    threads_[phase.load()].insert(std::this_thread::get_id());
  }
  std::size_t distinct(int p) const {
    std::lock_guard lock(mutex_);
    return threads_[p].size();
  }
  std::atomic<int> phase{0};

 private:
  // mutable so the const distinct() can lock it.
  mutable std::mutex mutex_;
  std::set<std::thread::id> threads_[2];
};

// On a two-worker runtime, clients one after another are served on one
// thread; when the listener's worker is busy with open connections, new
// clients go to the other worker.
TEST(LocalProxyLifecycle, SequentialClientsStayOnOneWorkerConcurrentOnesSpread) {
  TcpEchoServer echo;
  NamedRuntime runtime("quorb-proxy-homes", 2);
  auto proxy = std::make_unique<LocalProxy>("127.0.0.1:0", hanging_node(), global_mode());
  auto threads = std::make_shared<DecisionThreads>();
  proxy->with_event_sink(threads);
  auto started = runtime.block_on(proxy->start());
  ASSERT_TRUE(started && *started);
  const std::uint16_t port = **started;
  auto active = [&] { return proxy->stats_snapshot().gauges.at("active_connections"); };
  // Phase 0: six clients in turn, each closed and the proxy back to zero active connections before
  // the next one starts.
  for (int i = 0; i < 6; ++i) {
    {
      auto c = TestSocket::connect_tcp(port);
      ASSERT_EQ(socks5_connect(c, 1, "127.0.0.1", echo.port()), kReplyOk);
    }
    // Waiting for zero active connections keeps the next client from overlapping this one.
    ASSERT_TRUE(eventually([&] { return active() == 0; }));
  }
  EXPECT_EQ(threads->distinct(0), 1u);

  threads->phase = 1;
  std::vector<TestSocket> held;
  // Phase 1: eight clients held open at once, whose decisions must span both workers.
  for (int i = 0; i < 8; ++i) {
    held.push_back(TestSocket::connect_tcp(port));
    ASSERT_EQ(socks5_connect(held.back(), 1, "127.0.0.1", echo.port()), kReplyOk);
  }
  EXPECT_EQ(threads->distinct(1), 2u);
  held.clear();
  ASSERT_TRUE(eventually([&] { return active() == 0; }));
  ASSERT_TRUE(proxy->stop());
}

// Fills the descriptor table so that accept fails with EMFILE, then frees it.
TEST(LocalProxyLifecycle, FailingAcceptBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan probes memory through a pipe in its vptr checks; with no descriptor
  // left every check fails and reports a bad vptr.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  RunningProxy p(hanging_node(), global_mode());
  // The client socket is made before the limit drops so it still gets a descriptor.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);

  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 512;
  // A soft limit of 512, then /dev/null is opened until open fails, leaving no descriptor for
  // accept.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connect into the backlog even though the proxy's accept fails.
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  auto first = p.sink->wait_for_kind<ErrorEvent>([](const ErrorEvent& e) { return e.source == "local_proxy.accept"; });
  // The errors logged during 300 ms measure how often accept is retried.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto failures = p.sink->all<ErrorEvent>().size();
  // Descriptors and the limit are restored before any ASSERT, which would otherwise return and
  // leave the process without descriptors.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_TRUE(connected);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "Too many open files (os error 24)");
  // A loop that retried at once would have reported thousands by now.
  EXPECT_LT(failures, 30u);

  // The waiting connection is served once descriptors are free again.
  const char hello[] = {5, 1, 0};
  // A greeting with the no-authentication method; the 05 00 answer shows the queued connection was
  // accepted after recovery.
  ASSERT_EQ(::send(client, hello, 3, 0), 3);
  char reply[2] = {};
  ASSERT_EQ(::recv(client, reply, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(reply, 2), std::string("\x05\x00", 2));
  ::close(client);
}

// ---- SOCKS5 ----

TEST(LocalProxySocks5, DirectEchoWithHalfClose) {
  TcpEchoServer echo;
  RunningProxy p(hanging_node(), global_mode());
  auto c = TestSocket::connect_tcp(p.port);
  ASSERT_EQ(socks5_connect(c, 1, "127.0.0.1", echo.port()), kReplyOk);
  // 300000 pattern bytes are echoed back whole after the client half-closes.
  const std::string data = pattern_bytes(300000, 7);
  c.send_all(data);
  c.shutdown_write();
  EXPECT_EQ(c.read_to_eof(), data);

  auto closed = p.sink->wait_for_kind<Closed>();
  ASSERT_TRUE(closed);
  // The closed event gives protocol, target host, bytes up and bytes down.
  EXPECT_EQ(*closed, (Closed{"direct", "127.0.0.1", data.size(), data.size()}));
  auto events = p.sink->events();
  ASSERT_GE(events.size(), 3u);
  // Events come in order: route decision first, then establishment, with the close later.
  EXPECT_EQ(std::get<Decision>(events[0].value).target, "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_EQ(std::get<Established>(events[1].value), (Established{"direct", "127.0.0.1", echo.port()}));
  p.wait_idle();
  auto s = p.proxy->stats_snapshot();
  EXPECT_EQ(s.counters["local_proxy.direct_connections"], 1u);
  EXPECT_EQ(s.counters["local_proxy.total_connections"], 1u);
  EXPECT_EQ(s.counters["bytes_up"], data.size());
  EXPECT_EQ(s.counters["bytes_down"], data.size());
  // bytes_total is the sum of both directions.
  EXPECT_EQ(s.counters["bytes_total"], 2 * data.size());
}

TEST(LocalProxySocks5, PipelinedRequestAndDataAreNotLost) {
  TcpEchoServer echo;
  RunningProxy p(hanging_node(), global_mode());
  auto c = TestSocket::connect_tcp(p.port);
  // Zero methods, the request and payload in one write.
  std::string all("\x05\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 10);
  all.push_back(static_cast<char>(echo.port() >> 8));
  all.push_back(static_cast<char>(echo.port() & 0xff));
  all += "early bytes";
  c.send_all(all);
  EXPECT_EQ(c.read_exactly(2), std::string("\x05\x00", 2));
  EXPECT_EQ(c.read_exactly(10), kReplyOk);
  // Bytes sent before the replies are relayed to the target, not discarded.
  EXPECT_EQ(c.read_exactly(11), "early bytes");
}

TEST(LocalProxySocks5, Ipv6TargetText) {
  TcpEchoServer echo(true);
  RunningProxy p(hanging_node(), global_mode());
  auto c = TestSocket::connect_tcp(p.port);
  // A 16-byte IPv6 address of 15 zeros and a final 1.
  ASSERT_EQ(socks5_connect(c, 4, std::string(15, '\0') + "\x01", echo.port()), kReplyOk);
  auto e = p.sink->wait_for_kind<Established>();
  ASSERT_TRUE(e);
  // The host is written as eight uncompressed groups, and the decision target appends ":port"
  // without brackets.
  EXPECT_EQ(e->target_host, "0:0:0:0:0:0:0:1");
  EXPECT_EQ(p.sink->all<Decision>().at(0).target, "0:0:0:0:0:0:0:1:" + std::to_string(echo.port()));
}

TEST(LocalProxySocks5, ProtocolErrors) {
  RunningProxy p(hanging_node(), global_mode());
  {
    auto c = TestSocket::connect_tcp(p.port);
    // A version-4 greeting is closed without any reply.
    c.send_all(std::string("\x04\x01", 2));
    EXPECT_EQ(read_until_close(c), "");
    EXPECT_EQ(session_error_text(*p.sink, c), "unsupported protocol version: 4");
  }
  {
    auto c = TestSocket::connect_tcp(p.port);
    c.send_all(std::string("\x05\x01\x00\x05\x02\x00\x01\x01\x02\x03\x04\x00\x50", 13));
    // An unsupported command gets the method answer, then a reply with code 7 before the close.
    EXPECT_EQ(read_until_close(c), std::string("\x05\x00\x05\x07\x00\x01\0\0\0\0\0\0", 12));
    EXPECT_EQ(session_error_text(*p.sink, c), "unsupported SOCKS5 command: 2");
  }
  {
    auto c = TestSocket::connect_tcp(p.port);
    c.send_all(std::string("\x05\x01\x00\x05\x01\x00\x09", 7));
    // An unknown address type ends the session after the method answer alone.
    EXPECT_EQ(read_until_close(c), std::string("\x05\x00", 2));  // no reply to the request
    EXPECT_EQ(session_error_text(*p.sink, c), "unsupported address type: 9");
  }
  {
    auto c = TestSocket::connect_tcp(p.port);
    c.send_all(std::string("\x05", 1));
    // A greeting cut short by the half-close fails while reading the header.
    c.shutdown_write();
    EXPECT_EQ(read_until_close(c), "");
    EXPECT_EQ(session_error_text(*p.sink, c), "failed to read SOCKS5 header: failed to fill whole buffer");
  }
  p.wait_idle();
  // Each of the four failed sessions still counts as a connection.
  EXPECT_EQ(p.counter("local_proxy.total_connections"), 4u);
}

TEST(LocalProxySocks5, RejectedByRuleAndByLocalhostName) {
  // In rule mode with a default reject, a domain target gets the not-allowed reply and the
  // connection closes.
  RunningProxy p(hanging_node(), rule_mode_default(policy::RuleAction::reject()));
  auto c = TestSocket::connect_tcp(p.port);
  EXPECT_EQ(socks5_connect(c, 3, "blocked.test", 443), kReplyNotAllowed);
  EXPECT_EQ(read_until_close(c), "");
  auto d = p.sink->wait_for_kind<Decision>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->action, "reject");
  // The explanation starts with the 14 characters "source=socks5;".
  EXPECT_EQ(d->explanation.substr(0, 14), "source=socks5;");

  RunningProxy global(hanging_node(), global_mode());
  auto l = TestSocket::connect_tcp(global.port);
  // In global mode a .localhost name is refused as well.
  EXPECT_EQ(socks5_connect(l, 3, "app.localhost", 80), kReplyNotAllowed);
  p.wait_idle();
  global.wait_idle();
  EXPECT_EQ(p.counter("local_proxy.rejected_connections"), 1u);
  EXPECT_EQ(global.counter("local_proxy.rejected_connections"), 1u);
  // Rejections are counted but not reported as errors.
  EXPECT_TRUE(p.sink->all<ErrorEvent>().empty());
}

TEST(LocalProxySocks5, DirectConnectFailure) {
  RunningProxy p(hanging_node(), global_mode());
  const auto port = closed_port();
  auto c = TestSocket::connect_tcp(p.port);
  // The refused direct connect gets the failure reply.
  EXPECT_EQ(socks5_connect(c, 1, "127.0.0.1", port), kReplyFailure);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string error = "connect failed: Connection refused (os error 111)";
  auto e = p.sink->wait_for_kind<ErrorEvent>([](const ErrorEvent& e) { return e.source == "local_proxy.direct_connect"; });
  ASSERT_TRUE(e);
  // Two errors are recorded: the direct-connect one with target and cause, and the session one
  // that wraps it.
  EXPECT_EQ(e->message, target + " (" + error + ")");
  EXPECT_EQ(session_error_text(*p.sink, c), "failed to connect directly to " + target + " (" + error + ")");
  // Direct connections are counted only when the connect succeeds.
  EXPECT_EQ(p.counter("local_proxy.direct_connections"), 0u);
}

TEST(LocalProxySocks5, ThroughTheNode) {
  TcpEchoServer echo;
  // A node that relays to the echo server and records the targets it is asked for.
  RawTargetNode node(echo.port());
  RunningProxy p(node.connector(), global_mode());
  auto c = TestSocket::connect_tcp(p.port);
  ASSERT_EQ(socks5_connect(c, 3, "example.com", 80), kReplyOk);
  c.send_all("ping");
  EXPECT_EQ(c.read_exactly(4), "ping");
  c.shutdown_write();
  EXPECT_EQ(c.read_to_eof(), "");
  auto closed = p.sink->wait_for_kind<Closed>();
  ASSERT_TRUE(closed);
  // The protocol label is the node kind, and the host is the name the client asked for.
  EXPECT_EQ(*closed, (Closed{"rawtcp-target", "example.com", 4, 4}));
  EXPECT_EQ(p.sink->all<Established>().at(0), (Established{"rawtcp-target", "example.com", 80}));
  EXPECT_EQ(node.targets(), std::vector<std::string>{"example.com:80"});
  p.wait_idle();
  EXPECT_EQ(p.counter("local_proxy.proxied_connections"), 1u);
}

TEST(LocalProxySocks5, ZeroByteRelayThroughTheNodeIsReported) {
  TcpEchoServer echo;
  RawTargetNode node(echo.port());
  RunningProxy p(node.connector(), global_mode());
  auto c = TestSocket::connect_tcp(p.port);
  ASSERT_EQ(socks5_connect(c, 3, "example.com", 80), kReplyOk);
  c.shutdown_write();
  EXPECT_EQ(c.read_to_eof(), "");
  ASSERT_TRUE(p.sink->wait_for_kind<Closed>());
  auto events = p.sink->events();
  // Exactly four events: decision, establishment, the zero-byte report and the close.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<ErrorEvent>(events[2].value),
            (ErrorEvent{"local_proxy.proxy_relay", "example.com:80 via rawtcp-target closed with zero relay bytes"}));
  EXPECT_EQ(std::get<Closed>(events[3].value), (Closed{"rawtcp-target", "example.com", 0, 0}));
}

TEST(LocalProxySocks5, NodeFailureAndReset) {
  // A node kind the connector cannot use, so the upstream connect fails with its fixed error.
  RunningProxy p(unsupported_node(), global_mode());
  auto c = TestSocket::connect_tcp(p.port);
  EXPECT_EQ(socks5_connect(c, 3, "example.com", 443), kReplyFailure);
  auto e = p.sink->wait_for_kind<ErrorEvent>([](const ErrorEvent& e) { return e.source == "local_proxy.proxy_connect"; });
  ASSERT_TRUE(e);
  const std::string error = std::string(kUnsupportedNodeError);
  EXPECT_EQ(e->message, "example.com:443 via 127.0.0.1:9 (" + error + ")");
  EXPECT_EQ(session_error_text(*p.sink, c), "failed to connect upstream example.com:443 via 127.0.0.1:9 (" + error + ")");

  // An upstream that resets mid-relay ends both sides; a reset is a quiet close.
  std::uint16_t reset_port = 0;
  // A target that reads one byte and then closes with a zero linger time, which sends a reset
  // instead of a normal close.
  int listener = listen_on_loopback(&reset_port);
  std::thread resetter([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    char byte;
    ::recv(fd, &byte, 1, 0);
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  });
  RawTargetNode resetting(reset_port);
  // Only sessions started after the swap use the resetting node.
  p.proxy->replace_connector(resetting.connector());
  auto r = TestSocket::connect_tcp(p.port);
  ASSERT_EQ(socks5_connect(r, 3, "reset.test", 80), kReplyOk);
  r.send_all("x");
  EXPECT_EQ(read_until_close(r), "");
  resetter.join();
  ::close(listener);
  auto closed = p.sink->wait_for_kind<Closed>([](const Closed& c) { return c.target_host == "reset.test"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bytes_up, 0u);
  for (const auto& err : p.sink->all<ErrorEvent>()) EXPECT_NE(err.source, "local_proxy.proxy_relay") << err.message;
  EXPECT_EQ(resetting.targets(), std::vector<std::string>{"reset.test:80"});  // only the later session
  p.wait_idle();
  EXPECT_EQ(p.counter("bytes_up"), 1u);
}

// One SOCKS5 and one HTTP client wait out the 12 s limit together.
TEST(LocalProxySocks5, NodeConnectTimeLimit) {
  RunningProxy p(hanging_node(), global_mode());
  // A 30 s read limit on the clients, well past the 12 s connect limit.
  auto s = TestSocket::connect_tcp(p.port, false, std::chrono::seconds(30));
  auto h = TestSocket::connect_tcp(p.port, false, std::chrono::seconds(30));
  // The SOCKS5 side asks for the domain "slow" on port 80 in the same write as its greeting.
  s.send_all(std::string("\x05\x01\x00\x05\x01\x00\x03\x04slow\x00\x50", 14));
  h.send_all("CONNECT slow:443 HTTP/1.1\r\n\r\n");
  // The method answer followed by the failure reply.
  EXPECT_EQ(s.read_exactly(12), std::string("\x05\x00", 2) + kReplyFailure);
  // The HTTP CONNECT side gets 504 when the node connect runs out of time.
  EXPECT_EQ(read_until_close(h), "HTTP/1.1 504 Gateway Timeout\r\n\r\n");
  const std::string node = hanging_node().node_address();
  EXPECT_EQ(session_error_text(*p.sink, s), "timed out connecting upstream slow:80 via " + node + " after 12s");
  EXPECT_EQ(session_error_text(*p.sink, h), "timed out connecting upstream slow:443 via " + node + " after 12s");
  // Each session also leaves one upstream-connect error ending with the timeout.
  auto timeouts = p.sink->all<ErrorEvent>();
  EXPECT_EQ(std::count_if(timeouts.begin(), timeouts.end(),
                          [](const ErrorEvent& e) {
                            return e.source == "local_proxy.proxy_connect" && e.message.ends_with("timed out after 12s");
                          }),
            2);
}

TEST(LocalProxySocks5, WorksWithoutASink) {
  TcpEchoServer echo;
  // false starts the proxy without an event sink, and relaying must still work.
  RunningProxy p(hanging_node(), global_mode(), false);
  auto c = TestSocket::connect_tcp(p.port);
  ASSERT_EQ(socks5_connect(c, 1, "127.0.0.1", echo.port()), kReplyOk);
  c.send_all("abc");
  EXPECT_EQ(c.read_exactly(3), "abc");
}

// ---- HTTP ----

std::string http_exchange(std::uint16_t port, const std::string& request) {
  // One request on a fresh connection, then everything until the proxy closes.
  auto c = TestSocket::connect_tcp(port);
  c.send_all(request);
  return read_until_close(c);
}

TEST(LocalProxyHttp, ForwardedRequestReachesTheOriginRewritten) {
  HttpOrigin origin;
  RunningProxy p(hanging_node(), global_mode());
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  // The proxy accepts the lower-case method and forwards the request in origin form.
  auto answer = http_exchange(p.port, "get http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                          "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\n"
                                          "Connection: keep-alive\r\nX-Proxy-Connection: 1\r\n\r\n");
  // The origin rejects the lower-case method; what matters is what it received.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 405")) << answer;
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The origin sees the path only, with both proxy headers gone, Connection set to close, and the
  // other headers unchanged.
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].header("Proxy-Connection"), "");
  EXPECT_EQ(requests[0].header("Proxy-Authorization"), "");
  EXPECT_EQ(requests[0].header("Connection"), "close");
  EXPECT_EQ(requests[0].header("X-Proxy-Connection"), "1");
  EXPECT_EQ(requests[0].header("Host"), authority);
  auto d = p.sink->wait_for_kind<Decision>();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->explanation.starts_with("source=http; ")) << d->explanation;
  ASSERT_TRUE(p.sink->wait_for_kind<Closed>());
  // The rewritten head is not counted; the answer is.
  p.wait_idle();
  EXPECT_EQ(p.counter("bytes_up"), 0u);
  // bytes_down is the whole answer, status line included.
  EXPECT_EQ(p.counter("bytes_down"), answer.size());
}

TEST(LocalProxyHttp, ConnectTunnelKeepsBytesAfterTheHeaders) {
  TcpEchoServer echo;
  RunningProxy p(hanging_node(), global_mode());
  auto c = TestSocket::connect_tcp(p.port);
  // Bytes after the CONNECT head are kept and relayed once the tunnel is open.
  c.send_all("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly");
  // The 200 line with its empty line is 39 bytes, and the 5 echoed bytes make 44.
  EXPECT_EQ(c.read_exactly(44), "HTTP/1.1 200 Connection Established\r\n\r\nearly");
  auto d = p.sink->wait_for_kind<Decision>();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->explanation.starts_with("source=http_connect; ")) << d->explanation;
}

TEST(LocalProxyHttp, HeaderBlockLimit) {
  HttpOrigin origin;
  RunningProxy p(hanging_node(), global_mode());
  const std::string line = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nX-Pad: ";
  // total must be at least the line's length plus 4 or the size_t subtraction wraps.
  auto block = [&](std::size_t total) { return line + std::string(total - line.size() - 4, 'a') + "\r\n\r\n"; };
  // The same limit as scan_header_block: complete heads of 8192 and 8193 bytes are forwarded.
  EXPECT_TRUE(http_exchange(p.port, block(8192)).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(http_exchange(p.port, block(8193)).starts_with("HTTP/1.1 200 OK"));

  auto c = TestSocket::connect_tcp(p.port);
  // An unterminated 8193-byte prefix is closed with no answer.
  c.send_all(line + std::string(8193 - line.size(), 'a'));
  EXPECT_EQ(read_until_close(c), "");
  EXPECT_EQ(session_error_text(*p.sink, c), "HTTP request headers too large");
  auto d = TestSocket::connect_tcp(p.port);
  // A complete 8194-byte head is also closed with no answer.
  d.send_all(block(8194));
  EXPECT_EQ(read_until_close(d), "");
  EXPECT_EQ(session_error_text(*p.sink, d), "HTTP request headers too large");
  // Only the two heads within the limit reached the origin.
  EXPECT_EQ(origin.requests().size(), 2u);
}

TEST(LocalProxyHttp, RefusedRequests) {
  // Parse errors that ask for 400 get it, CONNECT authority errors close with no answer, and rule
  // rejections get 403 without a session error.
  RunningProxy p(hanging_node(), rule_mode_default(policy::RuleAction::reject()));
  struct Row {
    std::string request, response, error;
  };
  const Row rows[] = {
      {"GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n",
       "unsupported HTTP proxy target: /index.html"},
      {"GET https://o/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", "unsupported HTTP proxy target: https://o/"},
      {"GET http://o/\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", "malformed HTTP proxy request"},
      {"CONNECT host: HTTP/1.1\r\n\r\n", "", "invalid port: "},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", "", "invalid IPv6 authority: [::1"},
      {"GET http://blocked.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n\r\n", ""},
      {"CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n\r\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    auto c = TestSocket::connect_tcp(p.port);
    c.send_all(row.request);
    EXPECT_EQ(read_until_close(c), row.response);
    // An empty error text means the row is not checked for a session error.
    if (!row.error.empty()) {
      EXPECT_EQ(session_error_text(*p.sink, c), row.error);
    }
  }
  p.wait_idle();
  // Only the two rule rejections count as rejected, not the parse failures.
  EXPECT_EQ(p.counter("local_proxy.rejected_connections"), 2u);
}

TEST(LocalProxyHttp, UpstreamFailuresAnswer502) {
  // A node whose connect is refused.
  const auto refusing = refusing_node();
  RunningProxy p(refusing, global_mode());
  const auto port = closed_port();
  // In global mode the loopback target is dialed directly and example.com goes to the node; each
  // failure answers 502 and records its own error source.
  EXPECT_EQ(http_exchange(p.port, "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_EQ(http_exchange(p.port, "CONNECT example.com:443 HTTP/1.1\r\n\r\n"), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  const std::string refused =
      "example.com:443 via " + refusing.node_address() + " (connect failed: Connection refused (os error 111))";
  ASSERT_TRUE(p.sink->wait_for_kind<ErrorEvent>([&](const ErrorEvent& e) {
    return e.source == "local_proxy.proxy_connect" && e.message == refused;
  }));
  ASSERT_TRUE(p.sink->wait_for_kind<ErrorEvent>(
      [](const ErrorEvent& e) { return e.source == "local_proxy.direct_connect"; }));
}

TEST(LocalProxyHttp, ForwardedRequestThroughTheNode) {
  HttpOrigin origin;
  RawTargetNode node(origin.port());
  RunningProxy p(node.connector(), global_mode());
  // The node is asked for example.com:80 and relays to the origin, which sends a 5-byte body.
  auto answer = http_exchange(p.port, "GET http://example.com/bytes?n=5 HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + pattern_bytes(5))) << answer;
  EXPECT_EQ(node.targets(), std::vector<std::string>{"example.com:80"});
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The rewritten request reaches the origin through the node with path, query and Connection:
  // close.
  EXPECT_EQ(requests[0].target, "/bytes?n=5");
  EXPECT_EQ(requests[0].header("Connection"), "close");
  auto closed = p.sink->wait_for_kind<Closed>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->protocol, "rawtcp-target");
  EXPECT_TRUE(p.sink->all<ErrorEvent>().empty());  // no zero-byte report for HTTP
}

}  // namespace
}  // namespace quorb::proxy
