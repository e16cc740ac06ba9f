// The local proxy under hostile or unlucky clients: names that try to walk
// past a rule, silent clients, chains through the proxy itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_stream.h"
#include "proxy/relay.h"
#include "proxy/routing.h"
#include "proxy_test_support.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/fd_count.h"

namespace quorb::proxy {
namespace {

using namespace test;
using quorb::test::TcpEchoServer;

// Both expected replies are compared whole, all 10 bytes, against what socks5_connect returns.
const std::string kFaultReplyOk("\x05\x00\x00\x01\0\0\0\0\0\0", 10);
const std::string kFaultReplyNotAllowed("\x05\x02\x00\x01\0\0\0\0\0\0", 10);

// Rule mode: a Reject rule for blocked.test, everything else through the node.
policy::PolicyConfig blocked_test_rule() {
  // The default action proxies everything; one rule set named "deny" adds a domain-suffix reject
  // for blocked.test.
  auto c = rule_mode_default(policy::RuleAction::proxy());
  c.rule_sets.push_back(policy::RuleSet{
      "deny", {policy::Rule{"blocked", policy::MatchExpr::domain_suffix("blocked.test"), policy::RuleAction::reject()}}});
  return c;
}

TEST(LocalProxyFaults, NamesDoNotWalkPastARejectRule) {
  TcpEchoServer echo;
  RawTargetNode node(echo.port());
  RunningProxy p(node.connector(), blocked_test_rule());
  // Upper case, a trailing dot, and a subdomain with both must all match the suffix rule and get
  // the not-allowed reply.
  for (std::string name : {"blocked.test", "BLOCKED.TEST", "blocked.test.", "Www.Blocked.Test."}) {
    SCOPED_TRACE(name);
    auto c = TestSocket::connect_tcp(p.port);
    EXPECT_EQ(socks5_connect(c, 3, name, 443), kFaultReplyNotAllowed);
  }
  // A NUL or another control character never reaches the policy.
  for (std::string name : {std::string("blocked.test\0.x", 15), std::string("blocked.test\n")}) {
    auto c = TestSocket::connect_tcp(p.port);
    c.send_all(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(c.read_exactly(2), std::string("\x05\x00", 2));
    std::string request("\x05\x01\x00\x03", 4);
    request.push_back(static_cast<char>(name.size()));
    // The port is appended as two bytes, high byte first: 0x01bb is 443.
    request += name + std::string("\x01\xbb", 2);
    c.send_all(request);
    // The proxy closes without replying, so the read returns nothing at all.
    EXPECT_EQ(read_until_close(c), "");
  }
  // The length of 40 again keeps the NUL inside the CONNECT target. The second head combines mixed
  // case with a trailing dot.
  for (std::string head : {std::string("CONNECT blocked.test\0.x:443 HTTP/1.1\r\n\r\n", 40),
                           std::string("CONNECT BLOCKED.test.:443 HTTP/1.1\r\n\r\n")}) {
    auto c = TestSocket::connect_tcp(p.port);
    c.send_all(head);
    EXPECT_FALSE(read_until_close(c).starts_with("HTTP/1.1 200"));
  }
  p.wait_idle();
  // The node recorded no targets, so none of the attempts above was dialled.
  EXPECT_TRUE(node.targets().empty());
  // The dial keeps the client's text.
  auto ok = TestSocket::connect_tcp(p.port);
  // The dial target keeps the client's exact case and trailing dot, as the recorded
  // "Other.Test.:80" shows.
  EXPECT_EQ(socks5_connect(ok, 3, "Other.Test.", 80), kFaultReplyOk);
  // The node records the target asynchronously, so the check polls until it appears.
  EXPECT_TRUE(eventually([&] { return !node.targets().empty(); }));
  EXPECT_EQ(node.targets(), std::vector<std::string>{"Other.Test.:80"});
}

TEST(LocalProxyFaults, ClientsThatDoNotFinishTheirRequestInTimeAreClosed) {
  TcpEchoServer echo;
  RawTargetNode node(echo.port());
  // LocalProxy is built directly rather than through RunningProxy, so the 300 ms negotiation limit
  // can be set before start.
  LocalProxy proxy("127.0.0.1:0", node.connector(), global_mode());
  proxy.with_negotiation_limit(std::chrono::milliseconds(300));
  auto port = quorb::test::run_async(proxy.start());
  ASSERT_TRUE(port);
  // Three clients stall at different stages: one sends nothing, one sends only the greeting, and
  // one sends part of an HTTP head. Each of them must count as one timeout.
  auto silent = TestSocket::connect_tcp(*port);
  auto greeted = TestSocket::connect_tcp(*port);
  greeted.send_all(std::string("\x05\x01\x00", 3));
  auto slow_head = TestSocket::connect_tcp(*port);
  slow_head.send_all("GET http://example.com/ HTTP/1.1\r\nHost: exa");
  // A client that made it in time keeps its relay past the limit.
  auto prompt = TestSocket::connect_tcp(*port);
  ASSERT_EQ(socks5_connect(prompt, 3, "example.com", 80), kFaultReplyOk);

  EXPECT_EQ(read_until_close(silent), "");
  // The greeted client still receives the method reply before the connection is closed.
  EXPECT_EQ(read_until_close(greeted), std::string("\x05\x00", 2));
  EXPECT_EQ(read_until_close(slow_head), "");
  EXPECT_EQ(proxy.negotiation_timeouts(), 3u);
  prompt.send_all("still here");
  // The relay through the node to the echo server outlives the limit, because negotiation finished
  // in time.
  EXPECT_EQ(prompt.read_exactly(10), "still here");
  ASSERT_TRUE(proxy.stop());
}

TEST(LocalProxyFaults, NestedChainThroughTheProxyItselfIsRefusedAtTheFirstHop) {
  RunningProxy p(hanging_node(), global_mode());
  const int before = quorb::test::open_fd_count();
  {
    // Ten nested CONNECTs to the proxy's own address, written at once.
    std::string chain;
    // Each hop's bytes end with the proxy's own port, high byte first. All ten hops go out in a
    // single write.
    for (int hop = 0; hop < 10; ++hop) {
      chain += std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
      chain.push_back(static_cast<char>(p.port >> 8));
      chain.push_back(static_cast<char>(p.port & 0xff));
    }
    auto c = TestSocket::connect_tcp(p.port);
    c.send_all(chain);
    // Only the first hop is answered: the 2-byte greeting reply, then not-allowed, 12 bytes in
    // all. The rest of the chain is never acted on.
    EXPECT_EQ(c.read_exactly(12), std::string("\x05\x00", 2) + kFaultReplyNotAllowed);
  }
  for (std::string target : {"localhost", "0.0.0.0", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(target);
    auto c = TestSocket::connect_tcp(p.port);
    // A target containing ':' is an IPv6 literal and is wrapped in brackets before the port.
    c.send_all("CONNECT " + (target.find(':') != std::string::npos ? "[" + target + "]" : target) + ":" +
               std::to_string(p.port) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_until_close(c), "HTTP/1.1 403 Forbidden\r\n\r\n");
  }
  p.wait_idle();
  // Four rejections: the SOCKS chain counts once, plus one for each of the three CONNECTs.
  EXPECT_EQ(p.counter("local_proxy.rejected_connections"), 4u);
  EXPECT_EQ(p.counter("local_proxy.total_connections"), 4u);
  // The descriptor count returning to its starting value shows the refused connections left no
  // sockets open.
  EXPECT_TRUE(eventually([&] { return quorb::test::open_fd_count() == before; })) << quorb::test::open_fd_count();
}

TEST(LocalProxyFaults, SelfConnectRules) {
  using boost::asio::ip::make_address;
  // A loopback listener and a listener on the IPv6 wildcard address, both on port 1080.
  const boost::asio::ip::tcp::endpoint loopback(make_address("127.0.0.1"), 1080), any(make_address("::"), 1080);
  EXPECT_TRUE(targets_listener("127.0.0.1", 1080, loopback));
  EXPECT_TRUE(targets_listener("LocalHost.", 1080, loopback));
  EXPECT_TRUE(targets_listener("0.0.0.0", 1080, loopback));
  EXPECT_FALSE(targets_listener("127.0.0.2", 1080, loopback));
  EXPECT_FALSE(targets_listener("127.0.0.1", 1081, loopback));
  EXPECT_FALSE(targets_listener("example.com", 1080, loopback));
  EXPECT_TRUE(targets_listener("127.0.0.5", 1080, any));
  EXPECT_TRUE(targets_listener("[::1]", 1080, any));
  EXPECT_FALSE(targets_listener("192.0.2.1", 1080, any));
}

// The timer column of /proc/net/tcp for the IPv4 socket between the ports
// (2: keep-alive armed); -1 when there is none.
int tcp_timer_kind(std::uint16_t local_port, std::uint16_t remote_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line of the table is a header and is skipped.
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0, timer = 0;
    char tx[64];
    // The format skips the slot number and both hex addresses, then reads the hex local and remote
    // ports, the state, the tx:rx queue field and the timer kind. Rows that do not yield all five
    // fields are skipped.
    if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %2x %63s %x", &local, &remote, &state, tx, &timer) != 5)
      continue;
    if (local == local_port && remote == remote_port) return static_cast<int>(timer);
  }
  return -1;
}

// If getsockname fails, the zeroed address makes this return port 0.
std::uint16_t local_port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(LocalProxyFaults, RelayedSocketsProbeWithKeepAlive) {
  RunningProxy p(hanging_node(), global_mode());
  std::uint16_t target_port = 0;
  // The target is a raw loopback listener; the SOCKS request below asks for it by IPv4 address.
  const int target = listen_on_loopback(&target_port);
  auto c = TestSocket::connect_tcp(p.port);
  ASSERT_EQ(socks5_connect(c, 1, "127.0.0.1", target_port), kFaultReplyOk);
  const int accepted = ::accept(target, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&from), &len);
  // dial_port is the ephemeral port the proxy used to reach the target, read from the accepted
  // socket's peer address.
  const std::uint16_t client_port = local_port_of(c.fd()), dial_port = ntohs(from.sin_port);
  // The row whose local port is the proxy's port and whose remote port is the client's is the
  // proxy's accepted socket.
  EXPECT_TRUE(eventually([&] { return tcp_timer_kind(p.port, client_port) == 2; }));      // the client side
  EXPECT_TRUE(eventually([&] { return tcp_timer_kind(dial_port, target_port) == 2; }));   // the target side
  // The test's own socket sets no keep-alive, so it shows timer 0 while idle.
  EXPECT_EQ(tcp_timer_kind(client_port, p.port), 0);  // the test's own socket has none
  ::close(accepted);
  ::close(target);
}

// Two connected TCP sockets on loopback.
boost::asio::awaitable<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>> tcp_pair() {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // Binding port 0 lets the system pick a free port, and connecting before accepting works because
  // the acceptor is already listening.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(ex);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto b = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(a), std::move(b)};
}

boost::asio::awaitable<void> stop_after(std::shared_ptr<StopSignal> stop, std::chrono::milliseconds after) {
  co_await sleep_for(after);
  stop->request_stop();
}

// A relay over loopback sockets whose origin never answers; the client
// half-closes first when half_close is set. The relay is stopped from
// outside after stop_at.
// g++ 12 mistakes Asio's recycling frame allocator for a mismatched
// new/delete pair once it inlines this frame's destruction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<RelayOutcome> quiet_origin_relay(bool half_close, std::chrono::milliseconds stop_at) {
  auto client_pair = co_await tcp_pair();
  auto origin_pair = co_await tcp_pair();
  // app stands for the application end of the client pair and origin for the origin's end. Neither
  // of them is ever written to.
  boost::asio::ip::tcp::socket app = std::move(client_pair.first), origin = std::move(origin_pair.second);
  net::TcpStream client(std::move(client_pair.second)), upstream(std::move(origin_pair.first));
  // Shutting down app's send side makes the relay read EOF from the client, which puts it in the
  // half-closed state.
  if (half_close) app.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  RelayLimits limits;
  limits.half_closed_idle = std::chrono::milliseconds(200);
  limits.half_closed_error = IoError(IoErrorKind::TimedOut, "half-closed idle");
  limits.stop = std::make_shared<StopSignal>();
  limits.stop_error = IoError(IoErrorKind::Interrupted, "stopped");
  // The stop timer runs detached and independently, so the relay ends either by its own limit or
  // when stopped from outside.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, stop_after(limits.stop, stop_at),
                        boost::asio::detached);
  auto outcome = co_await relay_streams(client, upstream, limits);
  co_return outcome;
}
#pragma GCC diagnostic pop

TEST(RelayFaults, HalfClosedRelayWithASilentOriginEndsAfterTheLimit) {
  // The 200 ms half-closed limit fires long before the 5 s stop, so the outcome is TimedOut.
  auto ended = quorb::test::run_async(quiet_origin_relay(true, std::chrono::seconds(5)));
  ASSERT_TRUE(ended.error);
  EXPECT_EQ(ended.error->io_error()->kind(), IoErrorKind::TimedOut);
  // Both directions open and quiet: no limit, it runs until stopped.
  auto open = quorb::test::run_async(quiet_origin_relay(false, std::chrono::milliseconds(800)));
  ASSERT_TRUE(open.error);
  EXPECT_EQ(open.error->io_error()->kind(), IoErrorKind::Interrupted);
}

}  // namespace
}  // namespace quorb::proxy
