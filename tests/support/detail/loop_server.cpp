/*
 * Runs the polling server on one thread. Construction binds the listeners and an eventfd and then
 * starts the thread. Each round polls the eventfd, the listeners and every connection, accepts new
 * connections, and reads into io.in and sends from io.out. It then lets the session pump. Once a
 * session sets finish and its output is sent, the write side is shut down and the connection is
 * drained. stop writes the eventfd, which ends the loop so that all connections close.
 */
#include "support/detail/loop_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quorb::test::detail {
namespace {

using Clock = std::chrono::steady_clock;
// A finished connection is read and discarded for at most this long before it is closed anyway.
constexpr auto kDrainLimit = std::chrono::seconds{5};
constexpr std::size_t kReadChunk = 64 * 1024;

// errno must still hold the failing call's error, which is why one error path saves and restores
// it.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

struct Connection {
  int fd = -1;
  std::unique_ptr<Session> session;
  ConnectionIo io;
  // Keeping an offset avoids erasing the front of out on every partial send.
  std::size_t sent = 0;   // bytes at the front of io.out already sent
  bool draining = false;  // our side is shut down; waiting for the client to close
  Clock::time_point drain_deadline;
};

// EINTR counts as would-block, so the connection just waits for the next poll.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// One step of a connection after poll; false when it is to be closed.
bool serve(Connection& c, short revents) {
  // While draining, received bytes are discarded. End of input, a real error, or passing the
  // deadline ends the connection.
  if (c.draining) {
    char buf[4096];
    if (Clock::now() > c.drain_deadline) return false;
    // revents is 0 after a 100 ms poll timeout or for a connection that had no events.
    if (revents == 0) return true;
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    return n > 0 || (n < 0 && would_block());
  }
  if (revents & POLLERR) return false;
  if (revents & (POLLIN | POLLHUP)) {
    // in grows by a chunk, recv fills the tail, and then in shrinks to what arrived. For example,
    // 10 bytes plus a 300-byte recv gives 310, while 0 or -1 leaves 10.
    const std::size_t old = c.io.in.size();
    c.io.in.resize(old + kReadChunk);
    ssize_t n = ::recv(c.fd, c.io.in.data() + old, kReadChunk, 0);
    c.io.in.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) c.io.input_done = true;
    if (n < 0 && !would_block()) return false;
  }
  if ((revents & POLLOUT) && c.sent < c.io.out.size()) {
    ssize_t n = ::send(c.fd, c.io.out.data() + c.sent, c.io.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && !would_block()) return false;
    c.sent += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    // The sent prefix is erased only once it reaches half of kOutputLimit (128 KiB), or when
    // everything is sent.
    if (c.sent == c.io.out.size()) {
      c.io.out.clear();
      c.sent = 0;
    } else if (c.sent >= LoopServer::kOutputLimit / 2) {
      c.io.out.erase(0, c.sent);
      c.sent = 0;
    }
  }
  // pump runs on every step, even without events, so the session sees end of input and freed
  // output space.
  c.session->pump(c.io);
  // finish takes effect only once out is empty. If the client has already closed, the connection
  // ends at once.
  if (c.io.finish && c.io.out.empty()) {
    ::shutdown(c.fd, SHUT_WR);
    if (c.io.input_done) return false;
    c.draining = true;
    c.drain_deadline = Clock::now() + kDrainLimit;
  }
  return true;
}

short wanted_events(const Connection& c) {
  if (c.draining) return POLLIN;
  short events = 0;
  // Reading pauses while either buffer is at kOutputLimit (256 KiB), pushing back on the client.
  if (!c.io.input_done && c.io.in.size() < LoopServer::kOutputLimit && c.io.out.size() < LoopServer::kOutputLimit) {
    events |= POLLIN;
  }
  if (!c.io.out.empty()) events |= POLLOUT;
  return events;
}

}  // namespace

int make_wake_fd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) fail("eventfd");
  return fd;
}

void wake(int fd) {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

// Each attempt lets the kernel pick the IPv4 port, and then binds [::1] to that same port. If the
// port is taken there, both sockets close and up to 20 attempts are made.
std::vector<int> bind_loopback(int type, bool ipv6, std::uint16_t& port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int v4 = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (v4 < 0) fail("socket");
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a4;
    if (::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len) != 0) {
      ::close(v4);
      fail("bind 127.0.0.1");
    }
    std::vector<int> fds{v4};
    if (ipv6) {
      int v6 = ::socket(AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (v6 < 0) {
        ::close(v4);
        fail("socket");
      }
      int on = 1;
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      a6.sin6_port = a4.sin_port;
      if (::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
        int err = errno;
        ::close(v6);
        ::close(v4);
        if (err == EADDRINUSE) continue;
        errno = err;
        fail("bind ::1");
      }
      fds.push_back(v6);
    }
    // Datagram sockets are bound but never listen.
    if (type == SOCK_STREAM) {
      for (int fd : fds) {
        if (::listen(fd, SOMAXCONN) != 0) {
          for (int f : fds) ::close(f);
          fail("listen");
        }
      }
    }
    port = ntohs(a4.sin_port);
    return fds;
  }
  throw std::runtime_error("no loopback port free on both families");
}

LoopServer::LoopServer(Factory factory, bool with_ipv6) : factory_(std::move(factory)) {
  listeners_ = bind_loopback(SOCK_STREAM, with_ipv6, port_);
  wake_ = make_wake_fd();
  thread_ = std::thread([this] { run(); });
}

LoopServer::~LoopServer() { stop(); }

void LoopServer::stop() {
  // The joinable check makes a second stop, such as the one in the destructor, do nothing.
  if (!thread_.joinable()) return;
  wake(wake_);
  thread_.join();
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
  ::close(wake_);
}

void LoopServer::run() {
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    for (int l : listeners_) fds.push_back({l, POLLIN, 0});
    bool draining = false;
    for (const auto& c : conns) {
      fds.push_back({c->fd, wanted_events(*c), 0});
      draining = draining || c->draining;
    }
    // The 100 ms timeout lets drain deadlines expire. Otherwise poll blocks until an event or a
    // wake.
    if (::poll(fds.data(), fds.size(), draining ? 100 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The eventfd is never read, so once woken it stays readable and any event ends the loop.
    if (fds[0].revents) break;
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      if (!fds[1 + i].revents) continue;
      // Accepts continue until the non-blocking accept fails, which empties the queue.
      for (;;) {
        int fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->session = factory_();
        // Pumping before any input lets a session queue output that is sent first.
        c->session->pump(c->io);
        conns.push_back(std::move(c));
        ++accepted_;
      }
    }
    // Connections accepted just now have no pollfd yet; they start next round.
    const std::size_t polled = fds.size() - 1 - listeners_.size();
    std::vector<std::unique_ptr<Connection>> kept;
    kept.reserve(conns.size());
    for (std::size_t i = 0; i < conns.size(); ++i) {
      short revents = i < polled ? fds[1 + listeners_.size() + i].revents : 0;
      if (i >= polled || serve(*conns[i], revents)) {
        kept.push_back(std::move(conns[i]));
      } else {
        ::close(conns[i]->fd);
      }
    }
    conns = std::move(kept);
    open_ = conns.size();
  }
  for (const auto& c : conns) ::close(c->fd);
  open_ = 0;
}

}  // namespace quorb::test::detail
