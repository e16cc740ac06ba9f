#include "net/socket_protector.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace quorb::net {
namespace {

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<SocketProtector> protector;
};

Slot& slot() {
  static Slot* s = new Slot;  // lives for the whole process
  return *s;
}

IoResult<void> protect_fd(int fd, const char* what) {
  auto p = current_socket_protector();
  if (!p || p->protect(fd)) return {};
  return io_fail(IoErrorKind::PermissionDenied, fmt::format("socket protector rejected {} fd {}", what, fd));
}

}  // namespace

void set_socket_protector(std::shared_ptr<SocketProtector> protector) {
  std::shared_ptr<SocketProtector> old;
  {
    std::unique_lock lock(slot().mutex);
    old = std::exchange(slot().protector, std::move(protector));
  }
  // `old` is released outside the lock.
}

std::shared_ptr<SocketProtector> current_socket_protector() {
  std::shared_lock lock(slot().mutex);
  return slot().protector;
}

IoResult<void> protect_tcp_fd(int fd) { return protect_fd(fd, "TCP"); }
IoResult<void> protect_udp_fd(int fd) { return protect_fd(fd, "UDP"); }

}  // namespace quorb::net
