#include "net/socket_protector.h"


#include <fmt/format.h>

#include "base/quiescent_slot.h"

namespace quorb::net {
namespace {

// Replacing the protector waits until no call of the old one runs.
QuiescentSlot<std::shared_ptr<SocketProtector>>& slot() {
  static auto* s = new QuiescentSlot<std::shared_ptr<SocketProtector>>;  // lives for the whole process
  return *s;
}

IoResult<void> protect_fd(int fd, const char* what) {
  auto hold = slot().acquire();
  const auto& p = hold.value();
  if (!p || p->protect(fd)) return {};
  return io_fail(IoErrorKind::PermissionDenied, fmt::format("socket protector rejected {} fd {}", what, fd));
}

}  // namespace

void set_socket_protector(std::shared_ptr<SocketProtector> protector) { slot().replace(std::move(protector)); }

std::shared_ptr<SocketProtector> current_socket_protector() { return slot().peek(); }

IoResult<void> protect_tcp_fd(int fd) { return protect_fd(fd, "TCP"); }
IoResult<void> protect_udp_fd(int fd) { return protect_fd(fd, "UDP"); }

}  // namespace quorb::net
