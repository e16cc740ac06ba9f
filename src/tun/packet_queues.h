#pragma once
// TunPacketQueues: the two bounded packet queues between the app and a
// queued-mode engine (feed: app to engine; response: engine to app). Each
// queue has sending ends (copyable; the last one dropped closes the queue)
// and one receiving end (dropping it closes the queue). The app's side never
// waits: its send and receive tell full, empty and closed apart. Buffers the
// receiving side is done with go back to the sending side (the side that
// allocated them): a sender fills them again or frees them on its own thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "base/wait_list.h"

namespace quorb::tun {

inline constexpr std::size_t kPacketQueueCapacity = 4096;
// Bytes of spent buffers a queue keeps for its sending side. Beyond them it
// keeps buffers of up to kSpentPacketBuffer bytes while it holds fewer than
// kSpentBuffers (two takes of the engine's ingress): jumbo packets come back
// as a whole take, and a buffer freed here is one the sender allocates again.
inline constexpr std::size_t kSpentBufferBytes = 512 * 1024;
inline constexpr std::size_t kSpentBuffers = 128;
inline constexpr std::size_t kSpentPacketBuffer = 16 * 1024;
// How long an engine with no packets keeps the spent buffers of its queues.
inline constexpr std::chrono::seconds kSpentBufferIdle{2};

enum class QueueStatus : std::uint8_t { Full, Empty, Closed };

namespace detail {
// Holds a queue's mutex. The app's thread and the engine's hold it only to
// move a few handles, so a taker tries a short while before it sleeps: a
// sleep and its wake-up cost two system calls.
class QueueLock {
 public:
  explicit QueueLock(std::mutex& m);
  ~QueueLock() { m_.unlock(); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  std::mutex& m_;
};

// A bounded queue whose sends never wait; a batch goes in or out under one
// lock with one wake-up of the receiver.
struct PacketQueueState {
  explicit PacketQueueState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}
  // Moves packets[from..] in while there is room; how many went. The spent
  // buffers kept go to spent when given, else they are freed.
  std::size_t push(std::vector<Bytes>& packets, std::size_t from, std::vector<Bytes>* spent = nullptr);
  // Keeps the buffers of spent (as give_back), then moves up to max waiting
  // packets to out; how many.
  std::size_t pop(std::vector<Bytes>& out, std::size_t max, std::vector<Bytes>* spent = nullptr);
  // Keeps b for the sending side while there is room. mutex held.
  void keep_spent_locked(Bytes& b);
  // Takes the spent buffers out (the caller frees them after the lock). mutex held.
  std::vector<Bytes> take_spent_locked();
  bool has_spent() const;
  // Frees the spent buffers kept (after the lock, on the caller's thread).
  void drop_spent();
  void close();
  bool is_closed() const;
  std::size_t size() const;

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<Bytes> items;
  bool closed = false;
  WaitList receivers{mutex};
  std::atomic<int> senders{0};
  std::vector<Bytes> spent;  // emptied by the receiving side
  std::size_t spent_bytes = 0;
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
  // Sends a copy of packet, in a spent buffer when one is back.
  Result<void, QueueStatus> try_send_copy(ByteView packet);
  // Sends packets[from..] in order until the queue is full: how many were
  // taken (the rest are left as they were); Closed when it is closed. The
  // spent buffers back by then are freed here, on the sender's thread.
  Result<std::size_t, QueueStatus> try_send_batch(std::vector<Bytes>& packets, std::size_t from = 0);
  // The same, moving the spent buffers back by then to spent (to be filled
  // again) in place of freeing them.
  Result<std::size_t, QueueStatus> try_send_batch(std::vector<Bytes>& packets, std::size_t from,
                                                  std::vector<Bytes>& spent);
  // Packets waiting in the queue.
  std::size_t size() const { return q_ ? q_->size() : 0; }
  bool valid() const { return q_ != nullptr; }
  // Spent buffers kept for this side; dropping frees them.
  bool has_spent() const { return q_ && q_->has_spent(); }
  void drop_spent() {
    if (q_) q_->drop_spent();
  }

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
  // Appends up to max waiting packets to out: how many (at least one), or
  // Empty or Closed as try_receive.
  Result<std::size_t, QueueStatus> try_receive_batch(std::vector<Bytes>& out, std::size_t max);
  // The same, after handing the buffers of spent back as give_back does,
  // under the same lock.
  Result<std::size_t, QueueStatus> try_receive_batch(std::vector<Bytes>& out, std::size_t max,
                                                     std::vector<Bytes>& spent);
  // Takes the next packet and copies it to buf when it fits (it is dropped
  // when not): its size; Empty or Closed as try_receive. Its buffer goes
  // back to the sending side.
  Result<std::size_t, QueueStatus> try_receive_into(std::span<std::uint8_t> buf);
  // Hands buffers of packets taken before back to the sending side (those
  // beyond what the queue keeps are freed); empties spent.
  void give_back(std::vector<Bytes>& spent);
  // The next packet; none once the queue is closed and drained.
  boost::asio::awaitable<std::optional<Bytes>> receive();
  std::size_t size() const { return q_ ? q_->size() : 0; }
  bool valid() const { return q_ != nullptr; }
  bool has_spent() const { return q_ && q_->has_spent(); }
  void drop_spent() {
    if (q_) q_->drop_spent();
  }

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
