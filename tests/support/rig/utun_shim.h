#pragma once
// A utun look-alike on Linux: one end of an AF_UNIX datagram socketpair
// carries utun frames (a 4-byte address family in network order, then the
// packet) for the engine; the shim pumps the other end to and from the rig's
// TUN (IFF_NO_PI). Inbound frames get family 2, or 30 for a packet whose
// first nibble is 6; an outbound frame with any other family word is counted
// and dropped.
#include <atomic>
#include <cstdint>
#include <thread>

namespace quorb::test {

class UtunShim {
 public:
  explicit UtunShim(int tun_fd);
  ~UtunShim();
  UtunShim(const UtunShim&) = delete;
  UtunShim& operator=(const UtunShim&) = delete;

  // The engine's end (dup it for the engine, then close_engine_end()).
  int engine_fd() const { return engine_fd_; }
  void close_engine_end();
  std::uint64_t bad_family_frames() const { return bad_family_.load(); }
  std::uint64_t frames_from_engine() const { return from_engine_.load(); }

 private:
  void to_engine();
  void from_engine();

  int tun_fd_;
  int engine_fd_ = -1;
  int shim_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bad_family_{0};
  std::atomic<std::uint64_t> from_engine_{0};
  std::thread in_, out_;
};

}  // namespace quorb::test
