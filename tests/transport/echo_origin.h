#pragma once
// A TCP echo origin on 127.0.0.1, served by the test runtime.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "support/async_test.h"

namespace quorb::transport::test {
namespace asio = boost::asio;

class EchoOrigin {
 public:
  // Port 0 lets the OS pick the port; port() reads the real one back.
  EchoOrigin() : acceptor_(quorb::test::test_runtime().executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }
  ~EchoOrigin() {
    std::promise<void> closed;
    // Closing runs on the acceptor's own executor, and the promise keeps the destructor waiting
    // until that has happened. Connections already accepted are not closed here.
    asio::post(acceptor_.get_executor(), [&] {
      acceptor_.close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(asio::ip::tcp::socket sock) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, w] =
          co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quorb::transport::test
