// Descriptor mode: the utun framing, the direct ingress thread, the direct
// egress task and the descriptor start.
#include "tun/utun.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tun/detail/internal.h"
#include "tun/engine.h"

namespace quorb::tun {

namespace asio = boost::asio;
using detail::tun_log;

std::uint32_t utun_family(ByteView packet) {
  return !packet.empty() && (packet[0] >> 4) == 6 ? kUtunFamilyV6 : kUtunFamilyV4;
}

Bytes utun_frame(ByteView packet) {
  Bytes frame(packet.size() + 4);
  store_be32(frame.data(), utun_family(packet));
  if (!packet.empty()) std::memcpy(frame.data() + 4, packet.data(), packet.size());
  return frame;
}

namespace {

// Writes the iovecs whole, repeating interrupted and partial writes.
IoResult<void> write_all_iov(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

IoResult<void> write_utun_packet(int fd, ByteView packet) {
  if (packet.empty()) return {};
  // The family word and the packet go out together, without a copy.
  std::uint8_t family[4];
  store_be32(family, utun_family(packet));
  iovec iov[2] = {{family, 4}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  return write_all_iov(fd, iov, 2);
}

namespace detail {

// Frames one system call reads or writes at most.
constexpr std::size_t kDirectBatch = 64;

// The write descriptor, shared by the egress task and the ingress thread;
// closed when its last holder lets go.
struct DirectWriter {
  explicit DirectWriter(int fd) : fd(fd) {}
  ~DirectWriter() { ::close(fd); }
  IoResult<void> write(ByteView packet) {
    std::lock_guard lock(mutex);
    return write_utun_packet(fd, packet);
  }
  // Writes frames of the first packets, all in one sendmmsg on a socket (a
  // frame is one datagram); how many went, or the error of the first.
  IoResult<std::size_t> write_some(std::span<const Bytes> packets) {
    std::lock_guard lock(mutex);
#if defined(__linux__)
    if (socket) {
      std::size_t count = 0;
      while (count < packets.size() && count < kDirectBatch && !packets[count].empty()) {
        const Bytes& p = packets[count];
        store_be32(families[count], utun_family(p));
        iovs[2 * count] = {families[count], 4};
        iovs[2 * count + 1] = {const_cast<std::uint8_t*>(p.data()), p.size()};
        msgs[count] = {};
        msgs[count].msg_hdr.msg_iov = &iovs[2 * count];
        msgs[count].msg_hdr.msg_iovlen = 2;
        ++count;
      }
      if (count == 0) return packets.empty() ? std::size_t{0} : std::size_t{1};  // an empty packet: nothing to write
      for (;;) {
        const int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(count), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOTSOCK) {
          socket = false;  // a device: one frame per write from now on
          break;
        }
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
      }
    }
#endif
    if (packets.empty()) return std::size_t{0};
    auto w = write_utun_packet(fd, packets.front());
    if (!w) return std::unexpected(std::move(w.error()));
    return std::size_t{1};
  }
  std::mutex mutex;
  const int fd;
#if defined(__linux__)
  bool socket = true;
  std::uint8_t families[kDirectBatch][4];
  iovec iovs[2 * kDirectBatch];
  mmsghdr msgs[kDirectBatch];
#endif
};

namespace {

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Frames of one wake-up: read with one recvmmsg from a socket, or one by
// one from a device.
class FrameReader {
 public:
  FrameReader(int fd, std::size_t frame_capacity) : fd_(fd), slot_(frame_capacity) {
    // At most kDirectBatch frames and about 256 KiB of buffers.
    const std::size_t count = std::clamp<std::size_t>((256 * 1024) / slot_, 1, kDirectBatch);
    storage_.resize(count * slot_);
    lengths_.resize(count);
#if defined(__linux__)
    // The headers point at fixed slots: set once, reused by every read.
    iovs_.resize(count);
    msgs_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      iovs_[i] = {storage_.data() + i * slot_, slot_};
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
#endif
  }

  // The frames now waiting (none when the descriptor would block), or the
  // read error.
  IoResult<std::size_t> read() {
#if defined(__linux__)
    if (socket_) {
      const int n = ::recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT, nullptr);
      if (n >= 0) {
        for (int i = 0; i < n; ++i) lengths_[static_cast<std::size_t>(i)] = msgs_[static_cast<std::size_t>(i)].msg_len;
        return static_cast<std::size_t>(n);
      }
      if (errno != ENOTSOCK) return failed(errno);
      socket_ = false;  // a device: one frame per read from now on
    }
#endif
    const ssize_t n = ::read(fd_, storage_.data(), slot_);
    if (n < 0) return failed(errno);
    lengths_[0] = static_cast<std::size_t>(n);
    return std::size_t{1};
  }
  ByteView frame(std::size_t i) const { return {storage_.data() + i * slot_, lengths_[i]}; }

 private:
  static IoResult<std::size_t> failed(int err) {
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return std::size_t{0};
    return std::unexpected(IoError::from_errno(err));
  }

  int fd_;
  std::size_t slot_;
  std::vector<std::uint8_t> storage_;
  std::vector<std::size_t> lengths_;
#if defined(__linux__)
  bool socket_ = true;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
#endif
};

// Reads until stop (its eventfd readable); closes the read descriptor at its
// end. Every frame waiting at a wake-up is read and goes to the stack as
// one batch.
void direct_ingress(std::shared_ptr<StopSignal> stop, int stop_fd, std::shared_ptr<PacketPath> path,
                    std::size_t mtu, std::shared_ptr<DirectWriter> writer, int read_fd) {
  const std::size_t capacity = std::max<std::size_t>(mtu, 1500);
  // One byte more than a frame may hold: a longer frame shows as too long.
  FrameReader reader(read_fd, capacity + 4 + 1);
  std::vector<Bytes> batch, spare;
  for (;;) {
    if (stop->stop_requested()) break;
    pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
    }
    if (stop->stop_requested() || (fds[1].revents & POLLIN)) break;
    auto frames = reader.read();
    if (!frames) {
      if (stop->stop_requested()) break;
      path->report.incr("mobile.tun.ingress_error");
      tun_log().warn("failed to read packet from direct TUN fd: {}", frames.error().to_string());
      pause(std::chrono::milliseconds(10));
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    batch.clear();
    // Buffers the stack has emptied, taken once per read: no allocation per packet.
    if (spare.size() < *frames) path->stack->reuse_buffers(spare, kDirectBatch - spare.size());
    std::uint64_t bytes = 0;
    bool short_frame = false, too_long = false;
    for (std::size_t i = 0; i < *frames; ++i) {
      const ByteView frame = reader.frame(i);
      if (frame.size() > capacity + 4) {
        too_long = true;
        continue;
      }
      if (frame.size() <= 4) {
        short_frame = true;
        continue;
      }
      const ByteView packet = frame.subspan(4);
      auto verdict = screen_ingress_packet(*path, packet);
      if (verdict.quic_reply) {
        if (auto w = writer->write(*verdict.quic_reply); !w) {
          path->report.incr("mobile.tun.egress_error");
          path->report.incr("mobile.tun.write_dropped");
          tun_log().warn("failed to write QUIC fast reject to direct TUN fd: {}", w.error().to_string());
        } else {
          path->report.incr("mobile.tun.quic_fast_reject_sent");
          path->report.incr("mobile.tun.direct_io_quic_fast_reject_sent");
        }
        continue;
      }
      if (!verdict.feed) continue;
      batch.push_back(netstack::copy_into_spare(spare, packet));
      bytes += packet.size();
    }
    if (!batch.empty()) {
      const std::uint64_t count = batch.size();
      auto fed = path->stack->send_packets_blocking(batch);
      if (!fed) {
        if (!stop->stop_requested()) {
          path->report.incr("mobile.tun.ingress_error");
          tun_log().warn("failed to feed packet into the user-space network stack: {}", fed.error().to_string());
        }
        break;
      }
      if (path->report.stats) path->report.stats->add_bytes_up(bytes);
      path->report.add("packet.feed", count);
      path->report.add("mobile.tun.read_packets", count);
      path->report.add("mobile.tun.direct_io_read_packets", count);
      if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(10))
        path->report.incr("mobile.tun.ingress_backpressure");
    }
    if (too_long) {
      const IoError error(IoErrorKind::InvalidData, "utun packet is larger than read buffer");
      path->report.incr("mobile.tun.ingress_error");
      tun_log().warn("failed to read packet from direct TUN fd: {}", error.to_string());
      pause(std::chrono::milliseconds(10));
    } else if (short_frame) {
      pause(std::chrono::milliseconds(2));
    }
  }
  ::close(read_fd);
  ::close(stop_fd);
}

asio::awaitable<void> direct_egress(std::shared_ptr<StopSignal> stop, std::shared_ptr<PacketPath> path,
                                    std::shared_ptr<DirectWriter> writer) {
  asio::steady_timer pause_timer(co_await asio::this_coro::executor);
  for (;;) {
    auto packets = co_await path->stack->next_packets(kDirectBatch);
    if (packets.empty() || stop->stop_requested()) co_return;
    std::uint64_t written = 0, bytes = 0;
    for (std::size_t i = 0; i < packets.size();) {
      auto w = writer->write_some(std::span<const Bytes>(packets).subspan(i));
      if (w) {
        for (std::size_t k = i; k < i + *w; ++k) bytes += packets[k].size();
        written += *w;
        i += *w;
        continue;
      }
      ++i;  // the packet that failed is dropped
      path->report.incr("mobile.tun.egress_error");
      path->report.incr("mobile.tun.write_dropped");
      tun_log().warn("failed to write packet to direct TUN fd: {}", w.error().to_string());
      // A timer wait: the worker goes on with other tasks meanwhile.
      pause_timer.expires_after(std::chrono::milliseconds(10));
      co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Written: the stack builds the next packets in these buffers.
    path->stack->recycle_output(packets);
    if (path->report.stats) path->report.stats->add_bytes_down(bytes);
    path->report.add("packet.poll", written);
    path->report.add("mobile.tun.write_packets", written);
    path->report.add("mobile.tun.egress_packets", written);
    path->report.add("mobile.tun.direct_io_write_packets", written);
  }
}

}  // namespace
}  // namespace detail

void TunProxyEngine::wake_ingress() {
  if (ingress_wake_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(ingress_wake_, &one, sizeof one);
  ::close(ingress_wake_);
  ingress_wake_ = -1;
}

Result<void, TunError> TunProxyEngine::start_with_utun_fd(const asio::any_io_executor& ex, int read_fd, int write_fd) {
  auto close_both = [&] {
    ::close(read_fd);
    ::close(write_fd);
  };
  if (running_) {
    close_both();
    return std::unexpected(TunError::invalid_state("TUN proxy engine is already running"));
  }
  auto stack = begin_run(ex);
  if (!stack) {
    close_both();
    return std::unexpected(std::move(stack.error()));
  }
  asio::co_spawn(ex, detail::run_stack_runner(running_, *stack), asio::detached);
  auto path = std::make_shared<detail::PacketPath>();
  path->stack = *stack;
  path->report = {stats_, listeners_};
  path->block_quic_udp = config_.block_quic_udp;
  auto writer = std::make_shared<detail::DirectWriter>(write_fd);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    ::close(read_fd);
    return std::unexpected(
        TunError::platform(fmt::format("failed to spawn direct TUN ingress: {}", IoError::from_errno(errno).to_string())));
  }
  // Stop wakes the ingress thread's poll through the eventfd.
  ingress_wake_ = ::dup(stop_fd);
  try {
    std::thread ingress(detail::direct_ingress, running_, stop_fd, path, std::size_t{config_.mtu}, writer, read_fd);
    pthread_setname_np(ingress.native_handle(), "quorb-tun-direc");
    ingress.detach();
  } catch (const std::system_error& e) {
    ::close(read_fd);
    ::close(stop_fd);
    wake_ingress();
    return std::unexpected(TunError::platform(fmt::format("failed to spawn direct TUN ingress: {}", e.what())));
  }
  asio::co_spawn(ex, detail::direct_egress(running_, path, std::move(writer)), asio::detached);
  spawn_common_tasks(ex);
  tun_log().info("TUN proxy engine started with blocking packet I/O");
  return {};
}

}  // namespace quorb::tun
