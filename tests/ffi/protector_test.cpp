/*
 * Tests the exported socket-protector hook. Each test installs `decide` (or a capture-free lambda)
 * with a `Verdict` as user data. It then dials a loopback listener with `connect_protected_tcp` or
 * binds with `bind_protected_udp`. Finally it checks how often the callback ran, which descriptor
 * it saw, and whether the socket was kept or refused with an error naming that descriptor. The
 * fixture destructor removes the protector, so a callback holding a pointer to one test's local
 * `Verdict` is not left installed for the next test.
 */
#include <sys/socket.h>

#include <atomic>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "ffi/ffi_support.h"
#include "net/protected_dial.h"
#include "quorb/quorb.h"
#include "support/async_test.h"

namespace quorb::ffi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using quorb::test::run_async;
using quorb::test::test_runtime;

// `answer` is what `decide` returns. `calls` and `last_fd` record each invocation, so a test can
// match the descriptor against the returned socket or against the rejection text.
struct Verdict {
  int answer = 1;
  std::atomic<int> calls{0};
  std::atomic<int> last_fd{-1};
};

int decide(int fd, void* user_data) {
  auto* v = static_cast<Verdict*>(user_data);
  v->calls++;
  v->last_fd = fd;
  // The descriptor is a live socket that has not connected yet.
  int type = 0;
  socklen_t len = sizeof type;
  // `SO_TYPE` can be read only on a socket descriptor. If the read fails, -100 is returned, which
  // is not 1, so the socket is refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -100;
  return v->answer;
}

struct ProtectorExport : ::testing::Test {
  // The listener binds port 0 so the kernel picks a free port, and `dial` reads that port back
  // through `local_endpoint`.
  ProtectorExport() : listener(test_runtime().context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~ProtectorExport() override { quorb_set_socket_protector(nullptr, nullptr); }

  IoResult<tcp::socket> dial() {
    return run_async(net::connect_protected_tcp("127.0.0.1:" + std::to_string(listener.local_endpoint().port())));
  }

  tcp::acceptor listener;  // connections complete in its backlog
};

TEST_F(ProtectorExport, OnlyOneAccepts) {
  // Only 1 lets the socket through. 0, 2 and -1 must each fail with the rejection error naming the
  // descriptor the callback saw.
  for (int answer : {1, 0, 2, -1}) {
    SCOPED_TRACE(answer);
    Verdict v;
    v.answer = answer;
    // A stale error is set first, so the `nullptr` check below proves that a successful install
    // clears it.
    set_last_error("earlier failure");
    EXPECT_EQ(quorb_set_socket_protector(decide, &v), 0);
    EXPECT_EQ(quorb_last_error(), nullptr);  // cleared
    auto s = dial();
    ASSERT_EQ(v.calls, 1);
    if (answer == 1) {
      ASSERT_TRUE(s) << s.error().to_string();
      // The returned socket wraps the very descriptor the callback was shown.
      EXPECT_EQ(s->native_handle(), v.last_fd);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), "socket protector rejected TCP fd " + std::to_string(v.last_fd));
    }
  }
}

TEST_F(ProtectorExport, UdpSocketsAreShownToo) {
  Verdict v;
  v.answer = 0;
  quorb_set_socket_protector(decide, &v);
  auto s = net::bind_protected_udp(test_runtime().context().get_executor(), "127.0.0.1:0");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "socket protector rejected UDP fd " + std::to_string(v.last_fd));
}

TEST_F(ProtectorExport, ReplaceAndRemove) {
  Verdict first, second;
  first.answer = 0;
  quorb_set_socket_protector(decide, &first);
  quorb_set_socket_protector(decide, &second);  // replaces, never stacks
  EXPECT_TRUE(dial());
  // `first` would have refused (answer 0), so the successful dial plus these counts show that only
  // `second` was consulted.
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);

  set_last_error("earlier failure");
  EXPECT_EQ(quorb_set_socket_protector(nullptr, &second), 0);  // NULL removes whatever the user data
  EXPECT_EQ(quorb_last_error(), nullptr);
  EXPECT_TRUE(dial());
  // The count stays at 1, so no callback runs after removal.
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(quorb_set_socket_protector(nullptr, nullptr), 0);
}

TEST_F(ProtectorExport, UserDataPassesThroughUntouched) {
  // NULL user data reaches the function as NULL.
  static std::atomic<int> seen{0};
  // `seen` is static because only a lambda without captures converts to the plain function pointer
  // the hook takes.
  quorb_set_socket_protector([](int, void* ud) { seen = ud == nullptr ? 1 : 2; return 1; }, nullptr);
  EXPECT_TRUE(dial());
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace quorb::ffi
