/*
 * Binds IPv4 loopback sockets of the given type, keeps the port bind_loopback writes into port,
 * and closes every descriptor it returned.
 */
#include "support/free_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include "support/detail/loop_server.h"

namespace quorb::test {
namespace {

std::uint16_t free_port(int type) {
  std::uint16_t port = 0;
  for (int fd : detail::bind_loopback(type, false, port)) ::close(fd);
  return port;
}

}  // namespace

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

}  // namespace quorb::test
