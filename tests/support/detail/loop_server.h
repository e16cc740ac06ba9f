#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorb::test::detail {

// The buffers of one accepted connection, shared by the loop and its session.
struct ConnectionIo {
  std::string in;           // received, not yet consumed by the session
  std::string out;          // waiting to be sent
  bool input_done = false;  // the client shut down its write side
  bool finish = false;      // session: once out is sent, shut down our side and close
};

class Session {
 public:
  virtual ~Session() = default;
  // Runs after every read, end of input or write on the connection. Consumes
  // from in, appends to out (keeping it near kOutputLimit), may set finish.
  virtual void pump(ConnectionIo& io) = 0;
};

// A TCP server on 127.0.0.1 (and [::1] on the same port when asked) run by one
// thread polling non-blocking sockets; each accepted connection gets a
// Session from the factory. Reading pauses while a connection's buffers are
// full. After finishing, a connection is drained until the client closes (or a
// few seconds pass) so that unread input never turns the close into a reset.
class LoopServer {
 public:
  static constexpr std::size_t kOutputLimit = 256 * 1024;
  using Factory = std::function<std::unique_ptr<Session>()>;

  LoopServer(Factory factory, bool with_ipv6);
  ~LoopServer();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t open_connections() const { return open_.load(); }
  // Closes the listeners and every connection; joins the thread. Idempotent.
  void stop();

 private:
  void run();

  Factory factory_;
  std::vector<int> listeners_;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

// Listening sockets on 127.0.0.1 and, with ipv6, [::1], sharing one free port
// chosen by the kernel. type is SOCK_STREAM or SOCK_DGRAM; sockets are
// non-blocking and close-on-exec.
std::vector<int> bind_loopback(int type, bool ipv6, std::uint16_t& port);

// An eventfd used to wake a polling thread.
int make_wake_fd();
void wake(int fd);

}  // namespace quorb::test::detail
