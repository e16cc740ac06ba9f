/*
 * Bridges a TUN descriptor and an AF_UNIX datagram socketpair. The constructor creates the pair,
 * keeps one end for the engine and starts two threads that pump the other end. to_engine puts a
 * 4-byte family word in front of each packet read from the TUN, and from_engine checks and strips
 * that word before writing to the TUN. Both threads poll with a 50 ms timeout, so they see the
 * stop flag within that time. The destructor joins them before closing either socket, so no thread
 * can use a closed descriptor.
 */
#include "support/rig/utun_shim.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace quorb::test {

UtunShim::UtunShim(int tun_fd) : tun_fd_(tun_fd) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair failed");
  engine_fd_ = pair[0];
  shim_fd_ = pair[1];
  // 4 MiB send and receive buffers on both ends absorb bursts between the two threads and the
  // engine; a refused setsockopt is ignored and leaves the kernel default.
  const int size = 4 << 20;
  for (int fd : pair) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  in_ = std::thread([this] { to_engine(); });
  out_ = std::thread([this] { from_engine(); });
}

UtunShim::~UtunShim() {
  stop_ = true;
  in_.join();
  out_.join();
  close_engine_end();
  close(shim_fd_);
}

void UtunShim::close_engine_end() {
  if (engine_fd_ >= 0) close(engine_fd_);
  engine_fd_ = -1;
}

void UtunShim::to_engine() {
  // Four spare bytes at the front let the family word go before the packet without copying it.
  std::vector<std::uint8_t> buf(65536 + 4);
  while (!stop_) {
    pollfd p{tun_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(tun_fd_, buf.data() + 4, buf.size() - 4);
    if (n <= 0) continue;
    // The family comes from the IP version nibble of the first packet byte: 6 gives 30, any other
    // value gives 2.
    const std::uint8_t family = (buf[4] >> 4) == 6 ? 30 : 2;
    buf[0] = buf[1] = buf[2] = 0;
    buf[3] = family;
    // A full socket buffer (EAGAIN) waits up to 50 ms for room and retries the same frame, so the
    // packet is held rather than dropped until stop is set.
    while (!stop_ && ::send(shim_fd_, buf.data(), static_cast<std::size_t>(n) + 4, MSG_DONTWAIT) < 0 &&
           (errno == EAGAIN || errno == EINTR)) {
      pollfd w{shim_fd_, POLLOUT, 0};
      poll(&w, 1, 50);
    }
  }
}

void UtunShim::from_engine() {
  std::vector<std::uint8_t> buf(65536 + 4);
  while (!stop_) {
    pollfd p{shim_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(shim_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    // A frame of 4 bytes or less carries no packet and is skipped without being counted.
    if (n <= 4) continue;
    // Counted before the family check, so frames_from_engine also includes the frames later
    // counted as bad.
    ++from_engine_;
    const std::uint8_t expected = (buf[4] >> 4) == 6 ? 30 : 2;
    if (buf[0] != 0 || buf[1] != 0 || buf[2] != 0 || buf[3] != expected) {
      ++bad_family_;
      continue;
    }
    [[maybe_unused]] auto w = ::write(tun_fd_, buf.data() + 4, static_cast<std::size_t>(n) - 4);
  }
}

}  // namespace quorb::test
