/*
 * Connects an HTTP/2 client to a loopback peer and leaves the connection running as a detached
 * coroutine. A test then holds only the request sender that h2_connect returns. If it needs
 * run()'s outcome, it awaits it through H2TestConn::wait_end, which reads the channel that
 * run_connection fills once. The remaining helpers build GET requests, read whole response bodies
 * and look up headers.
 */
#pragma once
// Helpers for tests of the HTTP/2 client: dial a loopback peer, run the
// connection in the background, read whole bodies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "base/channel.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "support/log_capture.h"
#include "transport/h2_client.h"

namespace quorb::transport::test {
namespace asio = boost::asio;

// A connection whose run() result can be awaited.
struct H2TestConn {
  H2SendRequest sender;
  // Capacity 1 lets run_connection post its single result without waiting for a reader. The
  // shared_ptr keeps the channel alive for the background task even after this H2TestConn is
  // destroyed.
  std::shared_ptr<Channel<H2Result<void>>> ended = std::make_shared<Channel<H2Result<void>>>(1);

  asio::awaitable<H2Result<void>> wait_end() {
    auto r = co_await ended->receive();
    // When receive yields no value, a User-kind "no result" error is returned in place of run()'s
    // result.
    co_return r ? std::move(*r) : std::unexpected(H2Error(H2Error::Kind::User, "no result"));
  }
};

inline asio::awaitable<net::ProxyStreamPtr> dial_loopback(std::uint16_t port) {
  auto sock = co_await net::connect_protected_tcp(fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(sock.has_value());
  co_return std::make_unique<net::TcpStream>(std::move(*sock));
}

inline asio::awaitable<void> run_connection(H2Connection conn, std::shared_ptr<Channel<H2Result<void>>> ended) {
  auto r = co_await conn.run();
  co_await ended->send(std::move(r));
}

inline asio::awaitable<H2TestConn> h2_connect(std::uint16_t port, H2ClientSettings settings = {}) {
  auto hs = co_await h2_client_handshake(co_await dial_loopback(port), settings);
  EXPECT_TRUE(hs.has_value());
  H2TestConn c{std::move(hs->sender)};
  auto ex = co_await asio::this_coro::executor;
  // The connection object moves into the detached task, so only the sender and the shared channel
  // stay with the caller.
  asio::co_spawn(ex, run_connection(std::move(hs->connection), c.ended), asio::detached);
  co_return c;
}

struct Body {
  std::string bytes;
  std::optional<H2Error> error;
};

// Reads the body to its end (or error), releasing every chunk.
inline asio::awaitable<Body> read_body(H2RecvStream& body) {
  Body out;
  for (;;) {
    auto chunk = co_await body.data();
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    // An empty chunk pointer marks the clean end of the body. An error instead stops the loop with
    // the bytes read so far kept in out.
    if (!*chunk) co_return out;
    out.bytes.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    // Each chunk's size is handed back as soon as it is copied, so a body larger than the peer's
    // flow-control window can still be read to its end.
    body.release_capacity((*chunk)->size());
  }
}

inline H2Request get_request(std::string path, std::string authority = "127.0.0.1") {
  H2Request r;
  r.method = "GET";
  r.scheme = "http";
  r.authority = std::move(authority);
  r.path = std::move(path);
  return r;
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string find_header(const H2Headers& h, std::string_view name) {
  for (const auto& [n, v] : h)
    if (n == name) return v;
  // Matching is exact and takes the first pair, so a missing header and an empty value both give
  // an empty string.
  return {};
}

using quorb::test::LogCapture;

}  // namespace quorb::transport::test
