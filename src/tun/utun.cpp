// Descriptor mode: the utun framing, the direct ingress thread, the direct
// egress task and the descriptor start.
#include "tun/utun.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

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

IoResult<void> write_utun_packet(int fd, ByteView packet) {
  if (packet.empty()) return {};
  const Bytes frame = utun_frame(packet);
  std::size_t off = 0;
  while (off < frame.size()) {
    const ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    off += static_cast<std::size_t>(n);
  }
  return {};
}

namespace detail {

// The write descriptor, shared by the egress task and the ingress thread;
// closed when its last holder lets go.
struct DirectWriter {
  explicit DirectWriter(int fd) : fd(fd) {}
  ~DirectWriter() { ::close(fd); }
  IoResult<void> write(ByteView packet) {
    std::lock_guard lock(mutex);
    return write_utun_packet(fd, packet);
  }
  std::mutex mutex;
  const int fd;
};

namespace {

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Reads until stop (its eventfd readable); closes the read descriptor at its end.
void direct_ingress(std::shared_ptr<StopSignal> stop, int stop_fd, std::shared_ptr<PacketPath> path,
                    std::size_t mtu, std::shared_ptr<DirectWriter> writer, int read_fd) {
  const std::size_t capacity = std::max<std::size_t>(mtu, 1500);
  // One byte more than a frame may hold: a longer frame shows as too long.
  std::vector<std::uint8_t> buf(capacity + 4 + 1);
  for (;;) {
    if (stop->stop_requested()) break;
    pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
    }
    if (stop->stop_requested() || (fds[1].revents & POLLIN)) break;
    const ssize_t n = ::read(read_fd, buf.data(), buf.size());
    std::optional<IoError> error;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) error = IoError::from_errno(errno);
    } else if (static_cast<std::size_t>(n) > capacity + 4) {
      error = IoError(IoErrorKind::InvalidData, "utun packet is larger than read buffer");
    }
    if (error) {
      if (stop->stop_requested()) break;
      path->report.incr("mobile.tun.ingress_error");
      tun_log().warn("failed to read packet from direct TUN fd: {}", error->to_string());
      pause(std::chrono::milliseconds(10));
      continue;
    }
    if (n <= 4) {
      pause(std::chrono::milliseconds(2));
      continue;
    }
    ByteView packet(buf.data() + 4, static_cast<std::size_t>(n) - 4);
    const auto started = std::chrono::steady_clock::now();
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
    auto fed = path->stack->send_packet_blocking(Bytes(packet.begin(), packet.end()));
    if (!fed) {
      if (!stop->stop_requested()) {
        path->report.incr("mobile.tun.ingress_error");
        tun_log().warn("failed to feed packet into the user-space network stack: {}", fed.error().to_string());
      }
      break;
    }
    if (path->report.stats) path->report.stats->add_bytes_up(packet.size());
    path->report.incr("packet.feed");
    path->report.incr("mobile.tun.read_packets");
    path->report.incr("mobile.tun.direct_io_read_packets");
    if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(10))
      path->report.incr("mobile.tun.ingress_backpressure");
  }
  ::close(read_fd);
  ::close(stop_fd);
}

asio::awaitable<void> direct_egress(std::shared_ptr<StopSignal> stop, std::shared_ptr<PacketPath> path,
                                    std::shared_ptr<DirectWriter> writer) {
  asio::steady_timer pause_timer(co_await asio::this_coro::executor);
  for (;;) {
    auto packets = co_await path->stack->next_packets(64);
    if (packets.empty() || stop->stop_requested()) co_return;
    for (auto& p : packets) {
      auto w = writer->write(p);
      if (w) {
        if (path->report.stats) path->report.stats->add_bytes_down(p.size());
        path->report.incr("packet.poll");
        path->report.incr("mobile.tun.write_packets");
        path->report.incr("mobile.tun.egress_packets");
        path->report.incr("mobile.tun.direct_io_write_packets");
        continue;
      }
      path->report.incr("mobile.tun.egress_error");
      path->report.incr("mobile.tun.write_dropped");
      tun_log().warn("failed to write packet to direct TUN fd: {}", w.error().to_string());
      // A timer wait: the worker goes on with other tasks meanwhile.
      pause_timer.expires_after(std::chrono::milliseconds(10));
      co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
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
