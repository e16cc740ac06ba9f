/*
 * Blocking loopback sockets for tests. open_socket creates a TCP or UDP socket with SO_RCVTIMEO
 * and SO_SNDTIMEO set from the timeout, so a blocked call fails with EAGAIN, which fail reports as
 * a timeout. connect_tcp and udp build the loopback address of the chosen family through loopback
 * and then connect or bind. The transfer helpers loop over partial transfers and EINTR and turn
 * every other error into std::runtime_error; read_exactly does the same for an early EOF. Moves
 * hand the descriptor over and leave -1 behind, so only one object closes it.
 */
#include "support/test_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quorb::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  // Reads errno as the failed call left it; EAGAIN is what a blocking call returns when its socket
  // timeout expires, so it is reported as "timed out".
  throw std::runtime_error(what + ": " + (errno == EAGAIN ? "timed out" : std::strerror(errno)));
}

// Sets len to the size of the family's address struct so callers pass the right length to connect,
// bind or sendto; port 0 lets bind pick an ephemeral port.
sockaddr_storage loopback(bool ipv6, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

int open_socket(bool ipv6, int type, std::chrono::milliseconds timeout) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // Splits the timeout into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  // Failures of the two setsockopt calls are not checked.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

TestSocket TestSocket::connect_tcp(std::uint16_t port, bool ipv6, std::chrono::milliseconds timeout) {
  // The object owns the descriptor from here, so when connect fails and fail throws, the
  // destructor closes it.
  TestSocket s(open_socket(ipv6, SOCK_STREAM, timeout), ipv6);
  socklen_t len;
  auto addr = loopback(ipv6, port, len);
  if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) fail("connect to port " + std::to_string(port));
  return s;
}

TestSocket TestSocket::udp(bool ipv6, std::chrono::milliseconds timeout) {
  TestSocket s(open_socket(ipv6, SOCK_DGRAM, timeout), ipv6);
  socklen_t len;
  auto addr = loopback(ipv6, 0, len);
  if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) fail("bind");
  return s;
}

TestSocket::TestSocket(TestSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ipv6_(other.ipv6_) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor this object held before taking the other's; a move onto itself changes
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    ipv6_ = other.ipv6_;
  }
  return *this;
}

TestSocket::~TestSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void TestSocket::send_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("send");
    }
    // send may accept only part of the data; the rest goes out on the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string TestSocket::read_exactly(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    // EOF before n bytes is an error that reports how many arrived, for example "connection closed
    // after 3 of 10 bytes".
    if (r == 0) {
      throw std::runtime_error("connection closed after " + std::to_string(got) + " of " + std::to_string(n) +
                               " bytes");
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("recv");
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string TestSocket::read_to_eof() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    // A recv of 0 means the peer shut down its write side; everything received until then is
    // returned.
    if (r == 0) return out;
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("recv");
    }
    out.append(buf, static_cast<std::size_t>(r));
  }
}

void TestSocket::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) != 0) fail("shutdown");
}

void TestSocket::send_to(std::uint16_t port, std::string_view datagram) {
  socklen_t len;
  auto addr = loopback(ipv6_, port, len);
  // Sends to the loopback address of the family this socket was created with.
  if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), len) < 0) fail("sendto");
}

std::string TestSocket::receive() {
  // 65536 bytes is room for any UDP datagram; the string is then cut to the received length.
  std::string out(65536, '\0');
  ssize_t r;
  do {
    r = ::recv(fd_, out.data(), out.size(), 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) fail("recv");
  out.resize(static_cast<std::size_t>(r));
  return out;
}

}  // namespace quorb::test
