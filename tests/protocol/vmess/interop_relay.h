#pragma once
// Helpers of the protocol tests against real nodes: an origin that
// echoes a body of known size and then closes (a node's freedom outbound does
// not pass the client's half-close on), a TCP dial to the node, and a relay
// that sends a body while reading its echo.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "support/detail/loop_server.h"

namespace quorb::protocol::test {

// Echoes the first `limit` bytes of every connection, then closes it.
class ClosingEchoServer {
 public:
  explicit ClosingEchoServer(std::size_t limit)
      : loop_([limit] { return std::make_unique<Session>(limit); }, false) {}
  std::uint16_t port() const { return loop_.port(); }

 private:
  class Session : public quorb::test::detail::Session {
   public:
    explicit Session(std::size_t limit) : left_(limit) {}
    void pump(quorb::test::detail::ConnectionIo& io) override {
      std::size_t n = std::min({io.in.size(), left_, quorb::test::detail::LoopServer::kOutputLimit});
      io.out.append(io.in, 0, n);
      io.in.erase(0, n);
      left_ -= n;
      if (left_ == 0 || io.input_done) io.finish = true;
    }

   private:
    std::size_t left_;
  };
  quorb::test::detail::LoopServer loop_;
};

// A body whose bytes depend on their offset, so a shift or a repeat shows.
inline Bytes test_body(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
  return b;
}

inline boost::asio::awaitable<std::unique_ptr<net::TcpStream>> dial_loopback(std::uint16_t port) {
  auto sock = co_await net::connect_protected_tcp("127.0.0.1:" + std::to_string(port));
  if (!sock) {
    ADD_FAILURE() << "dial " << port << ": " << sock.error().to_string();
    co_return nullptr;
  }
  co_return std::make_unique<net::TcpStream>(std::move(*sock));
}

struct RelayOutcome {
  Bytes received;
  IoResult<void> end;  // how the read side ended: ok for a clean end of stream
};

// Writes `body` (then `finish_write`) while reading until the stream ends.
template <class FinishWrite>
boost::asio::awaitable<RelayOutcome> relay_body(net::ProxyStream& s, ByteView body, FinishWrite finish_write) {
  using namespace boost::asio::experimental::awaitable_operators;
  RelayOutcome out;
  auto writer = [&]() -> boost::asio::awaitable<void> {
    auto r = co_await net::write_all(s, body);
    EXPECT_TRUE(r) << r.error().to_string();
    co_await finish_write(s);
  };
  auto reader = [&]() -> boost::asio::awaitable<void> {
    Bytes buf(16384);
    for (;;) {
      auto n = co_await s.read(buf);
      if (!n) {
        out.end = std::unexpected(n.error());
        co_return;
      }
      if (*n == 0) co_return;
      out.received.insert(out.received.end(), buf.begin(), buf.begin() + *n);
    }
  };
  co_await (writer() && reader());
  co_return out;
}

// The body came back byte for byte and the stream ended cleanly.
inline void expect_echoed(const RelayOutcome& r, ByteView body) {
  EXPECT_TRUE(r.end) << r.end.error().to_string();
  EXPECT_EQ(r.received.size(), body.size());
  EXPECT_EQ(hex_encode(crypto::hash(crypto::HashAlg::Sha256, r.received)),
            hex_encode(crypto::hash(crypto::HashAlg::Sha256, body)));
}

}  // namespace quorb::protocol::test
