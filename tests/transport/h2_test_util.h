#pragma once
// Helpers for tests of the HTTP/2 client: dial a loopback peer, run the
// connection in the background, read whole bodies.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "tls/log.h"
#include "transport/h2_client.h"

namespace quorb::transport::test {
namespace asio = boost::asio;

// A connection whose run() result can be awaited.
struct H2TestConn {
  H2SendRequest sender;
  std::shared_ptr<Channel<H2Result<void>>> ended = std::make_shared<Channel<H2Result<void>>>(1);

  asio::awaitable<H2Result<void>> wait_end() {
    auto r = co_await ended->receive();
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
    if (!*chunk) co_return out;
    out.bytes.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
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
  return {};
}

// Collects the lines of the transport logger at debug level while alive,
// each as "<target> [<level>] <message>".
class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), level_(tls::proxy_stream_logger()->level()) {
    sink_->set_pattern("%n [%l] %v");
    tls::proxy_stream_logger()->sinks().push_back(sink_);
    tls::proxy_stream_logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = tls::proxy_stream_logger()->sinks();
    std::erase(sinks, sink_);
    tls::proxy_stream_logger()->set_level(level_);
  }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out)
      if (l.ends_with('\n')) l.pop_back();
    return out;
  }
  // The lines holding needle, once there is one (or after about 2 s).
  std::vector<std::string> wait_for(std::string_view needle) const {
    for (int i = 0; i < 100; ++i) {
      std::vector<std::string> found;
      for (auto& l : lines())
        if (l.find(needle) != std::string::npos) found.push_back(l);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace quorb::transport::test
