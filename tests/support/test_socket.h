#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorb::test {

// A blocking client socket for tests. Every call gives up after the timeout
// (default 10 s) and throws std::runtime_error then, or on any socket error,
// so a broken peer fails the test instead of hanging it.
class TestSocket {
 public:
  static TestSocket connect_tcp(std::uint16_t port, bool ipv6 = false,
                                std::chrono::milliseconds timeout = std::chrono::seconds{10});
  // An unconnected UDP socket bound to an ephemeral loopback port.
  static TestSocket udp(bool ipv6 = false, std::chrono::milliseconds timeout = std::chrono::seconds{10});

  TestSocket(TestSocket&& other) noexcept;
  TestSocket& operator=(TestSocket&& other) noexcept;
  ~TestSocket();

  int fd() const { return fd_; }
  void send_all(std::string_view data);
  // Exactly n bytes; throws on EOF before that.
  std::string read_exactly(std::size_t n);
  // Everything until the peer shuts down its write side.
  std::string read_to_eof();
  void shutdown_write();
  // Datagram to 127.0.0.1 / ::1 at port, and the next datagram received.
  void send_to(std::uint16_t port, std::string_view datagram);
  std::string receive();

 private:
  TestSocket(int fd, bool ipv6) : fd_(fd), ipv6_(ipv6) {}
  int fd_ = -1;
  bool ipv6_ = false;
};

}  // namespace quorb::test
