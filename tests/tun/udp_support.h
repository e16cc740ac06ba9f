#pragma once
// UDP peers and DNS queries for the engine's UDP tests: a socket that
// answers through a script, and a query builder.
#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bytes.h"

namespace quorb::tun::test {

// A query of one question (RD set, class IN).
inline Bytes dns_query(std::uint16_t id, std::string_view name, std::uint16_t qtype = 1) {
  Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  for (int b : {0, qtype >> 8, qtype & 0xff, 0, 1}) q.push_back(static_cast<std::uint8_t>(b));
  return q;
}

// A UDP socket that answers each datagram through a script: the datagrams to
// send back, each from this socket or from a second one (another port), after
// an optional delay.
class ScriptedUdp {
 public:
  struct Reply {
    Bytes payload;
    bool from_other_port = false;
  };
  using Script = std::function<std::vector<Reply>(ByteView)>;
  ScriptedUdp(boost::asio::io_context& context, boost::asio::ip::udp::endpoint bind, Script script,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : socket_(context, bind),
        other_(context, boost::asio::ip::udp::endpoint(bind.address(), 0)),
        script_(std::move(script)),
        delay_(delay) {
    boost::asio::co_spawn(socket_.get_executor(), serve(), boost::asio::detached);
  }
  ~ScriptedUdp() {
    boost::asio::post(socket_.get_executor(), [this] {
      socket_.close();
      other_.close();
    });
    for (int i = 0; i < 200 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  int received() const { return received_; }

 private:
  boost::asio::awaitable<void> serve() {
    namespace asio = boost::asio;
    std::vector<std::uint8_t> in(65536);
    auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(in), from, token);
      if (ec) break;
      ++received_;
      auto replies = script_(ByteView(in.data(), n));
      if (delay_.count() > 0) {
        asio::steady_timer t(socket_.get_executor(), delay_);
        co_await t.async_wait(token);
      }
      for (auto& r : replies)
        co_await (r.from_other_port ? other_ : socket_).async_send_to(asio::buffer(r.payload), from, token);
    }
    done_ = true;
  }

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::socket other_;
  Script script_;
  std::chrono::milliseconds delay_;
  std::atomic<int> received_{0};
  std::atomic<bool> done_{false};
};

}  // namespace quorb::tun::test
