// Many clients at once through one proxy.
#include <array>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "proxy_test_support.h"
#include "support/echo_server.h"
#include "support/fd_count.h"

namespace quorb::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace test;

// A thousand sessions each send and get back 48 KiB, so the byte counters must reach 1000 × 49152
// in each direction.
constexpr int kClients = 1000;
constexpr std::size_t kBytesPerClient = 48 * 1024;

// Deterministic data per client: the 32-bit state is seeded from i + 1, stirred by shifts and
// xors, and its low byte stored, so clients send different bytes.
std::string client_data(int i) {
  std::string s(kBytesPerClient, '\0');
  std::uint32_t x = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

crypto::Digest digest(std::string_view s) { return crypto::hash(crypto::HashAlg::Sha256, as_bytes(s)); }

// SOCKS5 to the echo server, all data out and back, half-close; true when
// every byte came back.
asio::awaitable<bool> one_client(std::uint16_t proxy_port, std::uint16_t echo_port, int i) {
  using namespace asio::experimental::awaitable_operators;
  // as_tuple turns errors into returned codes, so every failure ends the coroutine with false
  // instead of throwing.
  auto token = asio::as_tuple(asio::use_awaitable);
  tcp::socket s(co_await asio::this_coro::executor);
  if (auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), proxy_port}, token); ec) co_return false;
  std::string hello("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  hello.push_back(static_cast<char>(echo_port >> 8));
  hello.push_back(static_cast<char>(echo_port & 0xff));
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(hello), token); ec) co_return false;
  std::array<char, 12> replies;
  // The 12 bytes are the 2-byte method answer and the 10-byte connect answer; index 3 is the reply
  // code of the latter, 0 on success.
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(replies), token); ec || replies[3] != 0) co_return false;
  const std::string data = client_data(i);
  std::string back(kBytesPerClient, '\0');
  // Writes everything, then half-closes so the echo server sees EOF and closes its side after
  // echoing.
  auto send = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), token);
    s.shutdown(tcp::socket::shutdown_send);
    co_return !ec;
  };
  // Reads exactly the sent size, then one more read must report EOF; an extra byte would mean more
  // came back than was sent.
  auto receive = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(back), token);
    if (ec) co_return false;
    char extra;
    auto [eof, m] = co_await s.async_read_some(asio::buffer(&extra, 1), token);
    co_return eof == asio::error::eof;
  };
  // Both halves run together so echoed data is drained while the rest is still being written;
  // sending first would depend on socket buffers holding the whole 48 KiB.
  auto [sent, received] = co_await (send() && receive());
  co_return sent && received && digest(back) == digest(data);
}

TEST(LocalProxyLoad, ThousandConcurrentConnectionsEveryByteChecked) {
  quorb::test::TcpEchoServer echo;
  RunningProxy p(hanging_node(), global_mode(), false);
  asio::io_context io;
  { tcp::socket warm_up(io, tcp::v4()); }  // the reactor's own descriptors
  // Counting after the warm-up socket keeps the io_context's own descriptors out of the later leak
  // check.
  const int fds_before = quorb::test::open_fd_count();

  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < kClients; ++i) {
    // The handler runs on either io thread, hence the atomics; an exception or a false result
    // counts as done but not as ok.
    asio::co_spawn(io, one_client(p.port, echo.port(), i), [&](std::exception_ptr e, bool good) {
      ++done;
      if (!e && good) ++ok;
    });
  }
  std::vector<std::thread> threads;
  // Each run returns once all spawned coroutines have finished, so the joins wait for every
  // client.
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(done.load(), kClients);
  EXPECT_EQ(ok.load(), kClients);
  // Lets the proxy finish its sessions before the counters are read.
  p.wait_idle();
  auto s = p.proxy->stats_snapshot();
  EXPECT_EQ(s.counters["local_proxy.direct_connections"], std::uint64_t{kClients});
  EXPECT_EQ(s.counters["bytes_up"], std::uint64_t{kClients} * kBytesPerClient);
  EXPECT_EQ(s.counters["bytes_down"], std::uint64_t{kClients} * kBytesPerClient);
  // Descriptors are released asynchronously after the sessions end, so the count is polled instead
  // of read once.
  EXPECT_TRUE(eventually([&] { return quorb::test::open_fd_count() <= fds_before; }))
      << "descriptors before " << fds_before << ", after " << quorb::test::open_fd_count();
}

}  // namespace
}  // namespace quorb::proxy
