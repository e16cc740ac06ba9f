// Descriptor mode: the utun framing, the direct ingress thread, the direct
// egress task and the descriptor starts (a utun descriptor, a Linux TUN).
#include "tun/utun.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <future>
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

#include "base/named_runtime.h"
#include "netstack/offload.h"
#include "tun/detail/internal.h"
#include "tun/engine.h"
#include "tun/tun_device.h"

namespace quorb::tun {

namespace asio = boost::asio;
using detail::tun_log;

std::uint32_t utun_family(ByteView packet) {
  return !packet.empty() && (packet[0] >> 4) == 6 ? kUtunFamilyV6 : kUtunFamilyV4;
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

namespace {

// One packet to a Linux TUN in one write: the device takes a packet per
// write, so a short write is an error and is never continued.
IoResult<void> write_device_frame(int fd, const iovec* iov, int count, std::size_t total) {
  for (;;) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) != total) return io_fail(IoErrorKind::WriteZero, "partial packet write to TUN");
    return {};
  }
}

}  // namespace

// The write descriptor, shared by the egress task and the ingress thread;
// closed when its last holder lets go, and closed_ told so then.
struct DirectWriter {
  // largest: the largest packet written to a Linux TUN (the ingress's own
  // limit); a larger one is refused, not cut.
  DirectWriter(int fd, DirectFraming framing, std::size_t largest, std::promise<void> closed)
      : fd(fd), framing_(framing), largest_(largest), closed_(std::move(closed)) {}
  ~DirectWriter() {
    ::close(fd);
    closed_.set_value();
  }

  // A TUN told Raw or PacketInfo by its first packet.
  void set_framing(DirectFraming f) { framing_.store(f, std::memory_order_release); }

  // One IP packet in the descriptor's framing (a QUIC reply).
  IoResult<void> write(ByteView packet) {
    std::lock_guard lock(mutex);
    return write_one(packet, false);
  }
  // Writes the first packets from the stack (with vnet headers already on
  // them when the TUN has them); on a utun socket all in one sendmmsg (a
  // frame is one datagram). How many went, or the error of the first.
  IoResult<std::size_t> write_some(std::span<const Bytes> packets) {
    std::lock_guard lock(mutex);
#if defined(__linux__)
    if (socket && framing_.load(std::memory_order_relaxed) == DirectFraming::Utun) {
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
    auto w = write_one(packets.front(), true);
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

 private:
  // from_stack: in vnet framing the packet is the stack's frame, its header on it.
  IoResult<void> write_one(ByteView p, bool from_stack) {
    const DirectFraming f = framing_.load(std::memory_order_acquire);
    if (f == DirectFraming::Utun) return write_utun_packet(fd, p);
    std::uint8_t head[netstack::kVnetHeaderSize] = {};  // vnet: checksums complete, no segmentation
    iovec iov[2];
    int count = 0;
    std::size_t packet_size = p.size();
    if (f == DirectFraming::Vnet && from_stack) {
      if (p.size() <= netstack::kVnetHeaderSize) return {};
      packet_size -= netstack::kVnetHeaderSize;
    } else {
      if (p.empty()) return {};
      const std::size_t head_size = framing_header_size(f);
      if (f == DirectFraming::PacketInfo) std::memcpy(head, packet_info_header(p).data(), 4);
      if (head_size > 0) iov[count++] = {head, head_size};
    }
    if (packet_size > largest_)
      return io_fail(IoErrorKind::InvalidInput,
                     fmt::format("packet of {} bytes is larger than the TUN's largest ({})", packet_size, largest_));
    iov[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    return write_device_frame(fd, iov, count, total);
  }

  std::atomic<DirectFraming> framing_;
  const std::size_t largest_;
  std::promise<void> closed_;
};

namespace {

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Frames of one wake-up: read with one recvmmsg from a socket; from a
// device one per read, the first after poll and then those already waiting
// (reads that do not wait), up to a batch.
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
  // read error. A frame longer than a slot shows as one slot long.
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
    std::size_t count = 0;
    while (count < lengths_.size()) {
      std::uint8_t* slot = storage_.data() + count * slot_;
      const ssize_t n = count == 0 ? ::read(fd_, slot, slot_) : read_waiting(slot);
      if (n < 0) {
        if (count > 0) break;  // a later error shows again at the next read
        return failed(errno);
      }
      // A TUN reports a packet cut to the buffer at its whole length.
      lengths_[count++] = std::min(static_cast<std::size_t>(n), slot_);
      if (n == 0) break;
    }
    return count;
  }
  MutableByteView frame(std::size_t i) { return {storage_.data() + i * slot_, lengths_[i]}; }

 private:
  static IoResult<std::size_t> failed(int err) {
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return std::size_t{0};
    return std::unexpected(IoError::from_errno(err));
  }

  // A frame that is already waiting, or -1 with EAGAIN; never blocks, on a
  // blocking descriptor too.
  ssize_t read_waiting(std::uint8_t* slot) {
#if defined(__linux__)
    if (nowait_) {
      iovec iov{slot, slot_};
      const ssize_t n = ::preadv2(fd_, &iov, 1, -1, RWF_NOWAIT);
      if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return n;
      nowait_ = false;  // a kernel without it: ask poll first
    }
#endif
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) {
      errno = EAGAIN;
      return -1;
    }
    return ::read(fd_, slot, slot_);
  }

  int fd_;
  std::size_t slot_;
  std::vector<std::uint8_t> storage_;
  std::vector<std::size_t> lengths_;
  bool nowait_ = true;
#if defined(__linux__)
  bool socket_ = true;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
#endif
};

void report_read_error(const PacketPath& path, const IoError& error) {
  path.report.incr("mobile.tun.ingress_error");
  tun_log().warn("failed to read packet from direct TUN fd: {}", error.to_string());
}

// Reads until stop (its eventfd readable); closes the read descriptor at its
// end. Every frame waiting at a wake-up is read and goes to the stack as
// one batch. told_by_packets: a Linux TUN without vnet headers, Raw until a
// frame shows a packet-information header (or shows Raw).
void direct_ingress(std::shared_ptr<StopSignal> stop, int stop_fd, std::shared_ptr<PacketPath> path,
                    std::size_t capacity, DirectFraming framing, bool told_by_packets,
                    std::shared_ptr<DirectWriter> writer, int read_fd) {
  std::size_t header = framing_header_size(framing);
  // One byte more than a frame may hold: a longer frame shows as too long.
  FrameReader reader(read_fd, std::max<std::size_t>(header, 4) + capacity + 1);
  std::vector<netstack::SinkPacket> batch;
  std::vector<Bytes> spare;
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
      report_read_error(*path, frames.error());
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
      const MutableByteView frame = reader.frame(i);
      if (told_by_packets) {
        if (auto shown = framing_shown_by(frame)) {
          framing = *shown;
          header = framing_header_size(framing);
          writer->set_framing(framing);
          told_by_packets = false;
          tun_log().info("direct TUN packets are {}", framing == DirectFraming::Raw ? "raw" : "packet-info framed");
        }
      }
      if (frame.size() > header + capacity) {
        too_long = true;
        continue;
      }
      if (frame.size() <= header) {
        short_frame = true;
        continue;
      }
      MutableByteView packet = frame.subspan(header);
      auto checksum = netstack::TransportChecksum::Unverified;
      if (framing == DirectFraming::Vnet) {
        // The kernel's word on the checksum goes with the packet.
        auto taken = netstack::take_vnet_packet(frame);
        if (!taken) {
          report_read_error(*path, IoError(IoErrorKind::InvalidData, "TUN frame with an unusable vnet header"));
          continue;
        }
        packet = taken->packet;
        checksum = taken->checksum;
      }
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
      batch.push_back({netstack::copy_into_spare(spare, packet), checksum, verdict.preparsed});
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
      report_read_error(*path, IoError(IoErrorKind::InvalidData, framing == DirectFraming::Utun
                                                                      ? "utun packet is larger than read buffer"
                                                                      : "TUN packet is larger than read buffer"));
      pause(std::chrono::milliseconds(10));
    } else if (short_frame) {
      pause(std::chrono::milliseconds(2));
    }
  }
  ::close(read_fd);
  ::close(stop_fd);
}

asio::awaitable<void> direct_egress(std::shared_ptr<StopSignal> stop, std::shared_ptr<PacketPath> path,
                                    std::shared_ptr<DirectWriter> writer, std::size_t header) {
  asio::steady_timer pause_timer(co_await asio::this_coro::executor);
  for (;;) {
    auto packets = co_await path->stack->next_packets(kDirectBatch);
    if (packets.empty() || stop->stop_requested()) co_return;
    std::uint64_t written = 0, bytes = 0;
    for (std::size_t i = 0; i < packets.size();) {
      auto w = writer->write_some(std::span<const Bytes>(packets).subspan(i));
      if (w) {
        for (std::size_t k = i; k < i + *w; ++k) bytes += packets[k].size() - std::min(header, packets[k].size());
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

void TunProxyEngine::await_direct_io() {
  // The ingress's wake-up is prompt (poll on the eventfd, a closed stack
  // input, at most a 10 ms pause), and so is the egress task's end on its
  // worker once the stack stopped; the limit only keeps a caller from hanging
  // on a thread held up elsewhere, say in an event callback that waits for
  // this caller.
  constexpr auto kLimit = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  const bool on_ingress = ingress_done_.valid() && std::this_thread::get_id() == ingress_id_;
  if (ingress_done_.valid() && !on_ingress && ingress_done_.wait_until(deadline) != std::future_status::ready)
    tun_log().warn("direct TUN ingress thread still running {} s after the stop", kLimit.count());
  // The write descriptor is closed by whichever of the two lets go last: a
  // caller on a runtime thread (maybe the egress task's own) or on the
  // ingress thread does not wait for it.
  if (writer_closed_.valid() && !on_ingress && !NamedRuntime::on_runtime_thread() &&
      writer_closed_.wait_until(deadline) != std::future_status::ready)
    tun_log().warn("direct TUN write descriptor still open {} s after the stop", kLimit.count());
  ingress_done_ = {};
  ingress_id_ = {};
  writer_closed_ = {};
  // The device's settings as the app had them, once the run's I/O ended.
  vnet_restore_.restore();
}

Result<void, TunError> TunProxyEngine::start_with_utun_fd(const asio::any_io_executor& ex, int read_fd, int write_fd) {
  if (running_) {
    ::close(read_fd);
    ::close(write_fd);
    return std::unexpected(TunError::invalid_state("TUN proxy engine is already running"));
  }
  return start_direct(ex, read_fd, write_fd, DirectFraming::Utun);
}

Result<void, TunError> TunProxyEngine::start_with_tun_fd(const asio::any_io_executor& ex, int read_fd, int write_fd) {
  auto refuse = [&](TunError e) -> Result<void, TunError> {
    ::close(read_fd);
    ::close(write_fd);
    return std::unexpected(std::move(e));
  };
  if (running_) return refuse(TunError::invalid_state("TUN proxy engine is already running"));
  auto device = identify_linux_tun(read_fd);
  if (!device) return refuse(std::move(device.error()));
  if (write_fd != read_fd) {
    auto other = identify_linux_tun(write_fd);
    if (!other) return refuse(std::move(other.error()));
    if (other->name != device->name || other->vnet != device->vnet)
      return refuse(TunError::invalid_config("read and write descriptors are not the same TUN device"));
  }
  if (device->vnet) {
    auto on = enable_vnet_offloads(read_fd, device->name);
    if (!on) return refuse(std::move(on.error()));
    vnet_restore_ = std::move(*on);
  }
  tun_log().info("direct TUN device {}{}", device->name, device->vnet ? " with vnet headers and offloads" : "");
  auto started = start_direct(ex, read_fd, write_fd, device->vnet ? DirectFraming::Vnet : DirectFraming::Raw);
  if (!started) vnet_restore_.restore();
  return started;
}

Result<void, TunError> TunProxyEngine::start_direct(const asio::any_io_executor& ex, int read_fd, int write_fd,
                                                    DirectFraming framing) {
  const bool vnet = framing == DirectFraming::Vnet;
  auto stack = begin_run(ex, vnet);
  if (!stack) {
    ::close(read_fd);
    ::close(write_fd);
    return std::unexpected(std::move(stack.error()));
  }
  asio::co_spawn(ex, detail::on_stack_worker(*stack, detail::run_stack_runner(running_, *stack)), asio::detached);
  auto path = std::make_shared<detail::PacketPath>();
  path->stack = *stack;
  path->report = {stats_, listeners_};
  path->block_quic_udp = config_.block_quic_udp;
  const std::size_t capacity = vnet ? kVnetLargestPacket : std::max<std::size_t>(config_.mtu, 1500);
  std::promise<void> writer_closed;
  // Waited for only where another thread runs the egress task.
  if (NamedRuntime::is_worker(ex)) writer_closed_ = writer_closed.get_future();
  auto writer = std::make_shared<detail::DirectWriter>(write_fd, framing, capacity, std::move(writer_closed));
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    ::close(read_fd);
    return std::unexpected(
        TunError::platform(fmt::format("failed to spawn direct TUN ingress: {}", IoError::from_errno(errno).to_string())));
  }
  // Stop wakes the ingress thread's poll through the eventfd.
  ingress_wake_ = ::dup(stop_fd);
  // A Linux TUN without vnet headers: its packets tell raw from packet-info.
  const bool told_by_packets = framing == DirectFraming::Raw;
  try {
    std::promise<void> exited;
    ingress_done_ = exited.get_future();
    // The holds move into the call and end with it, before the thread says so.
    std::thread ingress([stop = running_, stop_fd, path, capacity, framing, told_by_packets, writer, read_fd,
                         exited = std::move(exited)]() mutable {
      detail::direct_ingress(std::move(stop), stop_fd, std::move(path), capacity, framing, told_by_packets,
                             std::move(writer), read_fd);
      exited.set_value();
    });
    pthread_setname_np(ingress.native_handle(), "quorb-tun-direc");
    ingress_id_ = ingress.get_id();
    ingress.detach();
  } catch (const std::system_error& e) {
    ::close(read_fd);
    ::close(stop_fd);
    wake_ingress();
    ingress_done_ = {};
    return std::unexpected(TunError::platform(fmt::format("failed to spawn direct TUN ingress: {}", e.what())));
  }
  asio::co_spawn(ex,
                 detail::on_stack_worker(*stack, detail::direct_egress(running_, path, std::move(writer),
                                                                       vnet ? netstack::kVnetHeaderSize : 0)),
                 asio::detached);
  spawn_common_tasks(ex);
  tun_log().info("TUN proxy engine started with blocking packet I/O");
  return {};
}

}  // namespace quorb::tun
