/*
 * Echo servers for tests. The TCP server gives each connection a fresh EchoSession inside a
 * LoopServer, and the session's pump moves input to output. The UDP server binds its own loopback
 * sockets and runs one thread that polls them with a wake descriptor. stop() signals that
 * descriptor before joining and closing.
 */
#include "support/echo_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorb::test {
namespace {

class EchoSession : public detail::Session {
 public:
  void pump(detail::ConnectionIo& io) override {
    // Input stays in io.in once io.out reaches the loop's output limit, so a client that does not
    // read stops the echo.
    if (!io.in.empty() && io.out.size() < detail::LoopServer::kOutputLimit) {
      if (io.out.empty()) {
        // Swapping avoids a copy when nothing is queued yet.
        io.out.swap(io.in);
      } else {
        io.out += io.in;
      }
      io.in.clear();
    }
    // Finishes only after the client's write side ended and all its bytes were queued.
    if (io.input_done && io.in.empty()) io.finish = true;
  }
};

}  // namespace

TcpEchoServer::TcpEchoServer(bool ipv6)
    : loop_([] { return std::make_unique<EchoSession>(); }, ipv6) {}

UdpEchoServer::UdpEchoServer(bool ipv6) {
  sockets_ = detail::bind_loopback(SOCK_DGRAM, ipv6, port_);
  wake_ = detail::make_wake_fd();
  thread_ = std::thread([this] { run(); });
}

UdpEchoServer::~UdpEchoServer() { stop(); }

void UdpEchoServer::stop() {
  // A second call finds the thread joined and returns, so the destructor after an explicit stop
  // does nothing more.
  if (!thread_.joinable()) return;
  detail::wake(wake_);
  thread_.join();
  for (int fd : sockets_) ::close(fd);
  sockets_.clear();
  ::close(wake_);
}

void UdpEchoServer::run() {
  std::vector<pollfd> fds{{wake_, POLLIN, 0}};
  for (int s : sockets_) fds.push_back({s, POLLIN, 0});
  std::vector<char> buf(65536);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    // Any event on the wake descriptor ends the thread.
    if (fds[0].revents) return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ++datagrams_;  // counted before the answer can reach the sender
      ::sendto(fds[i].fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

}  // namespace quorb::test
