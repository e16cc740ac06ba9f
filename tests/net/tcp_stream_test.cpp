// TcpStream once the socket's end (or a reset) was already seen: epoll is
// edge-triggered, so no new edge may come and a wait must not go to the
// reactor; and the kernel reads a reset once, then a clean end, so the
// stream itself keeps the outcome. And the pause before the wait that
// follows a bulk burst of reads.
#include "net/tcp_stream.h"

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/timeout.h"
#include "support/async_test.h"

namespace quorb::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

enum class PeerEnd { Shutdown, Close, Reset };

// Connects a TcpStream to a peer socket that sends "ab", then ends as asked;
// reads to that end (by read, or by readiness), then asks again: every wait
// and read after the end gives the same outcome at once.
// A connected loopback pair: the client's socket and the peer's.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
  std::pair<tcp::socket, tcp::socket> both(std::move(client), std::move(peer));
  co_return both;
}

asio::awaitable<void> read_past_the_end(PeerEnd how, bool by_read, bool wait_first) {
  auto sockets = co_await connected_pair();
  net::TcpStream stream(std::move(sockets.first));
  tcp::socket& peer = sockets.second;
  if (wait_first) {
    // The reactor sees the socket first, with nothing to read.
    auto none = co_await with_timeout(stream.wait_readable(), std::chrono::milliseconds(20));
    EXPECT_FALSE(none);
  }

  co_await asio::async_write(peer, asio::buffer("ab", 2), asio::use_awaitable);
  if (how == PeerEnd::Shutdown) {
    peer.shutdown(tcp::socket::shutdown_send);
  } else if (how == PeerEnd::Close) {
    peer.close();
  } else {
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
  }

  Bytes buf(16);
  std::size_t got = 0;
  IoResult<std::size_t> last;
  for (;;) {
    if (by_read) {
      auto r = co_await stream.read(buf);
      last = r;
    } else {
      last = stream.try_read(buf);
    }
    if (net::would_block(last)) {
      EXPECT_TRUE(co_await stream.wait_readable());
      continue;
    }
    if (!last || *last == 0) break;
    got += *last;
  }
  if (how != PeerEnd::Reset) {
    EXPECT_EQ(got, 2u);
    EXPECT_TRUE(last.has_value());
  } else {
    EXPECT_TRUE(!last.has_value() && last.error().kind() == IoErrorKind::ConnectionReset);
  }

  for (int again = 0; again < 2; ++again) {
    auto ready = co_await with_timeout(stream.wait_readable(), std::chrono::seconds(2));
    EXPECT_TRUE(ready) << "wait_readable after the end hangs";
    if (!ready) co_return;
    EXPECT_TRUE(*ready);
    auto n = stream.try_read(buf);
    auto r = co_await with_timeout(stream.read(buf), std::chrono::seconds(2));
    EXPECT_TRUE(r) << "read after the end hangs";
    if (!r) co_return;
    for (const auto& outcome : {n, *r}) {
      if (how != PeerEnd::Reset) {
        EXPECT_TRUE(outcome.has_value() && *outcome == 0);
      } else {
        EXPECT_TRUE(!outcome.has_value() && outcome.error().kind() == IoErrorKind::ConnectionReset);
      }
    }
  }
}

TEST(TcpStreamEnd, ReadinessAfterTheEndReturnsAtOnce) {
  for (bool by_read : {false, true})
    for (bool wait_first : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "by_read " << by_read << " wait_first " << wait_first);
      run_async(read_past_the_end(PeerEnd::Shutdown, by_read, wait_first));
      run_async(read_past_the_end(PeerEnd::Close, by_read, wait_first));
      run_async(read_past_the_end(PeerEnd::Reset, by_read, wait_first));
    }
}

// After try_read took a bulk burst, the next wait is a pause that ends ready
// (or aborted by a cancellation), and only that one: the wait after it with
// nothing sent waits for the socket.
asio::awaitable<void> pause_after_bulk_burst(bool cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto sockets = co_await connected_pair();
  net::TcpStream stream(std::move(sockets.first));
  tcp::socket& peer = sockets.second;

  const Bytes sent(2 * net::kBulkBurst, 0x5a);
  co_await asio::async_write(peer, asio::buffer(sent), asio::use_awaitable);
  Bytes buf(sent.size());
  std::size_t got = 0;
  for (int i = 0; i < 200 && got < sent.size(); ++i) {
    auto n = stream.try_read(MutableByteView(buf).subspan(got));
    if (net::would_block(n)) {
      EXPECT_TRUE(co_await with_timeout(stream.wait_readable(), std::chrono::seconds(5)));
      continue;
    }
    EXPECT_TRUE(n && *n > 0);
    if (!n || *n == 0) co_return;
    got += *n;
  }
  EXPECT_EQ(got, sent.size());
  EXPECT_TRUE(net::would_block(stream.try_read(buf)));

  if (cancel) {
    asio::cancellation_signal stop;
    std::optional<IoResult<void>> outcome;
    asio::co_spawn(ex, stream.wait_readable(),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, IoResult<void> r) { outcome = r; }));
    stop.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 500 && !outcome; ++i) co_await sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(outcome && !*outcome) << "a cancelled pause ends aborted";
    co_return;
  }
  auto paused = co_await with_timeout(stream.wait_readable(), std::chrono::seconds(5));
  EXPECT_TRUE(paused && *paused);
  EXPECT_TRUE(net::would_block(stream.try_read(buf)));
  auto idle = co_await with_timeout(stream.wait_readable(), std::chrono::milliseconds(200));
  EXPECT_FALSE(idle) << "a wait after the pause with nothing sent completed";
  co_await asio::async_write(peer, asio::buffer("c", 1), asio::use_awaitable);
  EXPECT_TRUE(co_await with_timeout(stream.wait_readable(), std::chrono::seconds(5)));
  auto n = stream.try_read(buf);
  EXPECT_TRUE(n && *n == 1);
}

TEST(TcpStreamBulk, PauseAfterABulkBurstOnce) {
  run_async(pause_after_bulk_burst(false));
  run_async(pause_after_bulk_burst(true));
}

}  // namespace
}  // namespace quorb::test
