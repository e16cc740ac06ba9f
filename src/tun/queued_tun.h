#pragma once
// QueuedTun: a started TUN engine with the app's ends of its two packet
// queues (queued mode), or running on a TUN descriptor that it owns
// (descriptor mode). The mobile service and the client handle both keep
// their packet runtime in one; they add only their own codes and counters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/named_runtime.h"
#include "base/result.h"
#include "tun/engine.h"
#include "tun/packet_queues.h"

namespace quorb::tun {

// Owns a TUN's read and write descriptors until they are handed on, and
// closes those it still holds.
class TunFds {
 public:
  TunFds() = default;
  TunFds(int read_fd, int write_fd) noexcept : read_(read_fd), write_(write_fd) {}
  TunFds(TunFds&& o) noexcept : read_(std::exchange(o.read_, -1)), write_(std::exchange(o.write_, -1)) {}
  TunFds& operator=(TunFds&& o) noexcept;
  ~TunFds() { close(); }
  TunFds(const TunFds&) = delete;
  TunFds& operator=(const TunFds&) = delete;

  int read_fd() const { return read_; }
  int write_fd() const { return write_; }
  // Gives both up: (read, write).
  std::pair<int, int> release() noexcept { return {std::exchange(read_, -1), std::exchange(write_, -1)}; }
  void close() noexcept;

 private:
  int read_ = -1;
  int write_ = -1;
};

// A macOS utun descriptor (utun frames) or a Linux TUN (raw, packet-info or
// vnet frames, told by the engine).
enum class TunFraming : std::uint8_t { Utun, LinuxTun };

class QueuedTun {
 public:
  using StartError = std::variant<BlockOnError, TunError>;

  // Queued mode: the engine's tasks run on a worker of rt; the app feeds and
  // polls here. Waits for the start (refused on a runtime thread).
  static Result<QueuedTun, StartError> start(NamedRuntime& rt, std::unique_ptr<TunProxyEngine> engine);
  // Descriptor mode: the engine reads and writes the TUN itself. The
  // descriptors are closed on every failure.
  static Result<QueuedTun, StartError> start_with_fds(NamedRuntime& rt, std::unique_ptr<TunProxyEngine> engine,
                                                     TunFraming framing, TunFds fds);

  QueuedTun(QueuedTun&&) noexcept = default;
  QueuedTun& operator=(QueuedTun&&) noexcept = default;

  TunProxyEngine& engine() { return *engine_; }
  const TunProxyEngine& engine() const { return *engine_; }
  bool queued() const { return feed_.valid(); }

  // Queued mode, from any thread (feed and poll may run on two threads at
  // once). The packet goes in as a copy, in a buffer the engine handed back
  // when one fits; Full or Closed when it was not taken.
  Result<void, QueueStatus> feed(ByteView packet) { return feed_.try_send_copy(packet); }
  // Copies the next answer to buf when it fits (it is dropped when not): its
  // size; Empty or Closed when there is none. Its buffer goes back to the
  // engine.
  Result<std::size_t, QueueStatus> poll(std::span<std::uint8_t> buf) { return responses_.try_receive_into(buf); }
  std::size_t queued_packets() const { return feed_.size(); }
  std::size_t queued_responses() const { return responses_.size(); }

  Result<void, TunError> stop() { return engine_->stop(); }

 private:
  QueuedTun(std::unique_ptr<TunProxyEngine> engine, PacketSender feed, PacketReceiver responses)
      : engine_(std::move(engine)), feed_(std::move(feed)), responses_(std::move(responses)) {}

  std::unique_ptr<TunProxyEngine> engine_;
  PacketSender feed_;
  PacketReceiver responses_;
};

}  // namespace quorb::tun
