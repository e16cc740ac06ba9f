#pragma once
// TunPacketQueues: the two bounded packet queues between the app and a
// queued-mode engine (feed: app to engine; response: engine to app). Each
// queue has sending ends (copyable; the last one dropped closes the queue)
// and one receiving end (dropping it closes the queue). The app's side never
// waits: its send and receive tell full, empty and closed apart.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/result.h"

namespace quorb::tun {

inline constexpr std::size_t kPacketQueueCapacity = 4096;

enum class QueueStatus : std::uint8_t { Full, Empty, Closed };

namespace detail {
struct PacketQueueState {
  explicit PacketQueueState(std::size_t capacity) : channel(capacity) {}
  Channel<Bytes> channel;
  std::atomic<int> senders{0};
};
}  // namespace detail

class PacketSender {
 public:
  PacketSender() = default;
  explicit PacketSender(std::shared_ptr<detail::PacketQueueState> q);
  PacketSender(const PacketSender& o);
  PacketSender(PacketSender&& o) noexcept = default;
  PacketSender& operator=(PacketSender o) noexcept;
  ~PacketSender();

  // Full or Closed when the packet was not taken (it is left as it was).
  Result<void, QueueStatus> try_send(Bytes& packet);
  // Packets waiting in the queue.
  std::size_t size() const { return q_ ? q_->channel.size() : 0; }
  bool valid() const { return q_ != nullptr; }

 private:
  void release();
  std::shared_ptr<detail::PacketQueueState> q_;
};

class PacketReceiver {
 public:
  PacketReceiver() = default;
  explicit PacketReceiver(std::shared_ptr<detail::PacketQueueState> q) : q_(std::move(q)) {}
  PacketReceiver(PacketReceiver&&) noexcept = default;
  PacketReceiver& operator=(PacketReceiver&& o) noexcept;
  ~PacketReceiver();

  // Empty or Closed (every sender gone and nothing left) when none waits.
  Result<Bytes, QueueStatus> try_receive();
  // The next packet; none once the queue is closed and drained.
  boost::asio::awaitable<std::optional<Bytes>> receive();
  std::size_t size() const { return q_ ? q_->channel.size() : 0; }
  bool valid() const { return q_ != nullptr; }

 private:
  std::shared_ptr<detail::PacketQueueState> q_;
};

struct PacketQueue {
  PacketSender sender;
  PacketReceiver receiver;
};
PacketQueue make_packet_queue(std::size_t capacity = kPacketQueueCapacity);

struct TunPacketQueues {
  PacketQueue feed;      // the app sends, the engine's ingress receives
  PacketQueue response;  // the engine sends, the app receives
  static TunPacketQueues make(std::size_t capacity = kPacketQueueCapacity);
};

}  // namespace quorb::tun
