/*
 * Tests for dialling TCP through the global socket protector and binding UDP with it. Each test
 * builds local listeners and a fixed or system resolver, then runs connect_protected_tcp to
 * completion with run_async. The tests cover how the two address families race, how attempts move
 * on to the next address, which error wins when every attempt fails, and that rejected or
 * abandoned attempts leave no descriptor open. The protector is global state, so tests that
 * install one scope it with ProtectorGuard.
 */
#include "net/protected_dial.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/timeout.h"
#include "net/socket_protector.h"
#include "support/async_test.h"
#include "support/dial_targets.h"
#include "support/fd_count.h"

namespace quorb::net {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using test::fixed_resolver;
using test::HangingListener;
using test::Listener;
using test::run_async;

// A port with nothing listening.
tcp::endpoint closed_endpoint(const char* ip) {
  // The port comes from a listener that is destroyed when the function returns, so the endpoint it
  // gives has nothing behind it.
  Listener l(ip);
  return l.endpoint();
}

// Installs a protector for one scope and clears it on destruction, so later tests dial without it.
struct ProtectorGuard {
  explicit ProtectorGuard(std::shared_ptr<SocketProtector> p) { set_socket_protector(std::move(p)); }
  ~ProtectorGuard() { set_socket_protector(nullptr); }
};

// Rejects or delays sockets by family.
class FamilyProtector : public SocketProtector {
 public:
  // Index 0 of each pair applies to IPv4 sockets and index 1 to IPv6 sockets.
  FamilyProtector(bool reject_v4, bool reject_v6, int delay_v4_ms, int delay_v6_ms)
      : reject_{reject_v4, reject_v6}, delay_{delay_v4_ms, delay_v6_ms} {}
  bool protect(int fd) override {
    // If getsockopt fails, domain stays 0 and the socket is treated as IPv4.
    int domain = 0;
    socklen_t len = sizeof domain;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    int i = domain == AF_INET6 ? 1 : 0;
    calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_[i]));
    // Returning false is how the protector rejects the descriptor.
    return !reject_[i];
  }
  std::atomic<int> calls{0};

 private:
  bool reject_[2];
  int delay_[2];
};

// Runs the whole resolve-and-connect coroutine to completion on the test runtime.
IoResult<tcp::socket> dial(std::string addr, const HostResolver& resolver) {
  return run_async(connect_protected_tcp(addr, resolver));
}

TEST(ProtectedDial, FamilyRace) {
  {  // IPv6 connects while IPv4 still waits
    HangingListener v4("127.0.0.1");
    Listener v6("::1");
    auto s = dial("both.test:1", fixed_resolver({v4.endpoint(), v6.endpoint()}));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->remote_endpoint(), v6.endpoint());
  }
  {  // and the other way round
    Listener v4("127.0.0.1");
    HangingListener v6("::1");
    // The IPv6 endpoint is listed first here, so the winner cannot just be the first resolved
    // address.
    auto s = dial("both.test:1", fixed_resolver({v6.endpoint(), v4.endpoint()}));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->remote_endpoint(), v4.endpoint());
  }
  {  // one family refused, the other connects
    Listener v6("::1");
    auto s = dial("both.test:1", fixed_resolver({closed_endpoint("127.0.0.1"), v6.endpoint()}));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->remote_endpoint(), v6.endpoint());
  }
}

TEST(ProtectedDial, FirstAddressRefusedThenSecond) {
  Listener ok("127.0.0.1");
  auto s = dial("two.test:1", fixed_resolver({closed_endpoint("127.0.0.1"), ok.endpoint()}));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->remote_endpoint(), ok.endpoint());

  auto refused = dial("two.test:1", fixed_resolver({closed_endpoint("127.0.0.1")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.error().to_string(), "Connection refused (os error 111)");
}

// The expected kind and leading text come from the protector's rejection, which happens first. The
// refusal is appended after a semicolon.
TEST(ProtectedDial, BothFamiliesFailNamesFirstFailureFirst) {
  // One family is rejected by the protector at once; the other waits on a
  // full accept queue whose listener then goes away, so its retried SYN is
  // refused about a second later.
  for (bool reject_v4 : {true, false}) {
    SCOPED_TRACE(reject_v4 ? "ipv4 fails first" : "ipv6 fails first");
    // With reject_v4 true, IPv4 is rejected and the slow listener is on ::1; with false, the
    // families swap.
    ProtectorGuard g(std::make_shared<FamilyProtector>(reject_v4, !reject_v4, 0, 0));
    auto slow = std::make_unique<HangingListener>(reject_v4 ? "::1" : "127.0.0.1");
    TcpEndpoints eps{closed_endpoint(reject_v4 ? "127.0.0.1" : "::1"), slow->endpoint()};
    // After 200 ms the hanging listener is dropped, so the connect still waiting on it is then
    // refused.
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      slow.reset();
    });
    auto s = dial("both.test:1", fixed_resolver(eps));
    // The thread captures slow by reference, so it must end before the loop iteration destroys
    // slow.
    closer.join();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), IoErrorKind::PermissionDenied);
    const auto text = s.error().to_string();
    EXPECT_TRUE(text.starts_with("dual-stack connect failed: socket protector rejected TCP fd ")) << text;
    EXPECT_TRUE(text.ends_with("; Connection refused (os error 111)")) << text;
  }
}

TEST(ProtectedDial, RejectingProtectorLeavesNoDescriptor) {
  Listener l("127.0.0.1");
  auto protector = std::make_shared<FamilyProtector>(true, true, 0, 0);
  // Called before the baseline count, so the later comparison covers only what the dial and the
  // bind leave open.
  test::open_runtime_descriptors();
  ProtectorGuard g(protector);
  int before = test::open_fd_count();
  auto s = dial(l.endpoint().address().to_string() + ":" + std::to_string(l.endpoint().port()), system_resolve);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_TRUE(s.error().to_string().starts_with("socket protector rejected TCP fd ")) << s.error().to_string();
  // One call means the single literal address was tried once and nothing was retried after the
  // rejection.
  EXPECT_EQ(protector->calls, 1);

  // The same protector rejects both families, so the UDP bind must also fail and close its socket.
  auto u = bind_protected_udp(test::test_runtime().executor(), "0.0.0.0:0");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().to_string().starts_with("socket protector rejected UDP fd ")) << u.error().to_string();
  EXPECT_EQ(test::open_fd_count(), before);
}

TEST(ProtectedDial, LiteralsAreNeverLookedUpAndEmptyLookupFails) {
  Listener v4("127.0.0.1");
  Listener v6("::1");
  std::atomic<int> calls{0};
  // The resolver answers with no addresses and counts each lookup in calls.
  auto resolver = fixed_resolver({}, &calls);
  EXPECT_TRUE(dial("127.0.0.1:" + std::to_string(v4.endpoint().port()), resolver));
  EXPECT_TRUE(dial("[::1]:" + std::to_string(v6.endpoint().port()), resolver));
  EXPECT_EQ(calls, 0);

  // A host name does reach the resolver, and an empty answer fails with AddrNotAvailable.
  auto none = dial("nowhere.test:443", resolver);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), IoErrorKind::AddrNotAvailable);
  EXPECT_EQ(none.error().to_string(), "no socket addresses resolved for nowhere.test:443");

  // An empty host is refused, not resolved (the system resolver would answer loopback).
  for (const char* text : {":443", "[]:443"}) {
    auto refused = dial(text, system_resolve);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput) << text;
    EXPECT_EQ(refused.error().to_string(), "invalid socket address") << text;
  }

  // An empty address list with no host at all fails with its own message.
  auto empty = run_async(connect_addrs_protected({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "no socket addresses available");
}

TEST(ProtectedDial, SystemResolverReachesLocalhost) {
  Listener v4("127.0.0.1");
  auto s = dial("localhost:" + std::to_string(v4.endpoint().port()), system_resolve);
  // localhost may also resolve to ::1, where nothing listens on this port.
  ASSERT_TRUE(s) << s.error().to_string();
  // Port 0 on the IPv6 wildcard lets the system choose the port.
  auto u = bind_protected_udp(test::test_runtime().executor(), "[::]:0");
  EXPECT_TRUE(u);
}

// The dial under a time limit: none when the limit passed.
std::optional<IoResult<tcp::socket>> dial_within(std::string addr, HostResolver resolver,
                                                 std::chrono::milliseconds limit) {
  // The attempt's result is wrapped in an optional so that the timeout wrapper has a separate
  // outcome to return when the limit passes.
  auto attempt = [](std::string addr, HostResolver resolver) -> asio::awaitable<std::optional<IoResult<tcp::socket>>> {
    auto s = co_await connect_protected_tcp(addr, resolver);
    std::optional<IoResult<tcp::socket>> out(std::move(s));
    co_return out;
  };
  auto r = run_async(with_timeout(attempt(std::move(addr), std::move(resolver)), limit));
  // An empty r means the limit passed before the attempt finished.
  if (!r) return std::nullopt;
  return std::move(*r);
}

TEST(ProtectedDial, BlackholedFirstAddressDoesNotHoldUpTheNext) {
  HangingListener blackhole("127.0.0.1");
  Listener ok("127.0.0.1");
  const auto begin = std::chrono::steady_clock::now();
  // Five seconds is the outer limit. The check below asks for under three, so the second address
  // must be tried while the first still hangs.
  auto s = dial_within("two.test:1", fixed_resolver({blackhole.endpoint(), ok.endpoint()}), std::chrono::seconds(5));
  ASSERT_TRUE(s) << "the second address was not tried";
  ASSERT_TRUE(*s) << s->error().to_string();
  EXPECT_EQ((*s)->remote_endpoint(), ok.endpoint());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

TEST(ProtectedDial, NoAttemptOutlivesItsCaller) {
  std::vector<std::unique_ptr<HangingListener>> blackholes;
  TcpEndpoints eps;
  for (int i = 0; i < 3; ++i) {
    blackholes.push_back(std::make_unique<HangingListener>("127.0.0.1"));
    eps.push_back(blackholes.back()->endpoint());
  }
  test::open_runtime_descriptors();
  const int before = test::open_fd_count();
  // All three endpoints hang, so the 600 ms limit always ends the dial first.
  auto s = dial_within("three.test:1", fixed_resolver(eps), std::chrono::milliseconds(600));
  EXPECT_FALSE(s);  // the caller gave up; every attempt ends with it
  // Polls for up to 200 × 10 ms = 2 s while the abandoned attempts close their sockets.
  for (int i = 0; i < 200 && test::open_fd_count() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::open_fd_count(), before);
}

TEST(ProtectedDial, Ipv6LiteralWithoutBracketsIsNotLookedUp) {
  Listener v6("::1");
  std::atomic<int> calls{0};
  // The text after the last colon is the port. The rest is read as an IPv6 literal without
  // brackets, so the resolver is never called.
  auto s = dial("0:0:0:0:0:0:0:1:" + std::to_string(v6.endpoint().port()), fixed_resolver({}, &calls));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(calls, 0);
}

TEST(ProtectedDial, TaskErrorText) {
  // The message puts the family name before "connect task failed:" and the reason after it.
  EXPECT_EQ(connect_task_error("ipv6", "boom").to_string(), "ipv6 connect task failed: boom");
}

}  // namespace
}  // namespace quorb::net
