#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/detail/loop_server.h"

namespace quorb::test {

// A TCP echo server on 127.0.0.1 (and [::1] on the same port with ipv6) on a
// port the kernel chose, run by a thread of its own. It echoes each
// connection until the client shuts down its write side, then shuts down its
// own and closes. Stops on destruction.
class TcpEchoServer {
 public:
  explicit TcpEchoServer(bool ipv6 = false);

  std::uint16_t port() const { return loop_.port(); }
  // Connections accepted so far (counted before they are served) / open now
  // (updated by the server thread after each round, so it may trail a
  // client's view by a moment).
  std::size_t accepted() const { return loop_.accepted(); }
  std::size_t open_connections() const { return loop_.open_connections(); }
  void stop() { loop_.stop(); }

 private:
  detail::LoopServer loop_;
};

// A UDP echo server: every datagram goes back to its sender unchanged.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(bool ipv6 = false);
  ~UdpEchoServer();
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t datagrams() const { return datagrams_.load(); }
  void stop();

 private:
  void run();

  std::vector<int> sockets_;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> datagrams_{0};
  std::thread thread_;
};

}  // namespace quorb::test
