#pragma once
// The process-wide socket protector: every socket the library opens towards
// the network is shown to the host app first, so the app can exempt it from
// its own VPN routing.
#include <memory>

#include "base/io_error.h"

namespace quorb::net {

class SocketProtector {
 public:
  virtual ~SocketProtector() = default;
  // True accepts the socket. Called from any thread, concurrently.
  virtual bool protect(int fd) = 0;
};

// Replaces the installed protector (nullptr clears the slot); returns once no
// call of the old protector is running (other than the caller's own).
void set_socket_protector(std::shared_ptr<SocketProtector> protector);
// The installed protector, or null.
std::shared_ptr<SocketProtector> current_socket_protector();

// Succeeds with no protector installed; else asks it.
IoResult<void> protect_tcp_fd(int fd);
IoResult<void> protect_udp_fd(int fd);

}  // namespace quorb::net
