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
// Holds a mutex for a few moves of handles, trying a short while before it
// sleeps: a sleep and its wake-up cost two system calls.
class QueueLock {
 public:
  explicit QueueLock(std::mutex& m);
  ~QueueLock() { m_.unlock(); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  std::mutex& m_;
};

// A bounded ring whose sends never wait. The sending and the receiving side
// each keep their own lock and index on cache lines of their own, so a
// packet costs neither side a line the other just wrote, beyond the packet's
// slot and one look at the other side's index per batch. A batch goes in or
// out with one publish of the index and at most one wake-up of a receiver.
struct PacketQueueState {
  explicit PacketQueueState(std::size_t capacity);
  ~PacketQueueState();
  PacketQueueState(const PacketQueueState&) = delete;
  PacketQueueState& operator=(const PacketQueueState&) = delete;

  // Moves packets[from..] in while there is room; how many went. The spent
  // buffers kept go to spent when given, else they are freed.
  std::size_t push(std::vector<Bytes>& packets, std::size_t from, std::vector<Bytes>* spent = nullptr);
  // Keeps the buffers of spent (as give_back), then moves up to max waiting
  // packets to out; how many.
  std::size_t pop(std::vector<Bytes>& out, std::size_t max, std::vector<Bytes>* spent = nullptr);
  // Keeps b for the sending side while there is room. spent_mutex held.
  void keep_spent_locked(Bytes& b);
  // Takes the spent buffers out (the caller frees them after the lock).
  // spent_mutex held.
  std::vector<Bytes> take_spent_locked();
  // A spent buffer for a packet of size bytes, or none.
  Bytes take_spare(std::size_t size);
  bool has_spent() const;
  // Frees the spent buffers kept (after the lock, on the caller's thread).
  void drop_spent();
  void close();
  bool is_closed() const { return closed.load(std::memory_order_acquire); }
  std::size_t size() const;
  // Receiving side: whether a packet waits.
  bool has_items() const {
    return tail.load(std::memory_order_acquire) != head.load(std::memory_order_relaxed);
  }
  // Wakes a receiver waiting in receive(), if any: after a publish.
  void wake_receivers();
  // Sending side: no room for one more (looks at the receiver's index only
  // when the sender's copy of it says full).
  bool full();
  // Moves packet in when there is room.
  bool push_one(Bytes& packet);
  // Receiving side: the next packet, if one waits.
  std::optional<Bytes> pop_one();
  // What an empty take tells: Empty, or Closed once the close came and
  // nothing is left.
  QueueStatus empty_status() const;

  const std::size_t capacity;
  const std::size_t mask;  // slots - 1; slots is a power of two >= capacity
  // Raw storage: a slot holds a constructed Bytes only between its push
  // and its pop, so untouched slots cost no memory.
  Bytes* const slots;

  // Each side's lock on a line of its own, apart from the index it
  // publishes: the other side's looks at the index then never stall a
  // lock's atomic operation, only a plain store.
  alignas(64) mutable std::mutex push_mutex;
  std::size_t cached_head = 0;  // push_mutex held
  alignas(64) std::atomic<std::size_t> tail{0};
  alignas(64) mutable std::mutex pop_mutex;
  alignas(64) std::atomic<std::size_t> head{0};

  // Buffers the receiving side is done with, for the sending side.
  alignas(64) mutable std::mutex spent_mutex;
  std::vector<Bytes> spent;
  std::size_t spent_bytes = 0;

  // Rarely written: the close, the senders' count, sleeping receivers.
  alignas(64) std::atomic<bool> closed{false};
  std::atomic<int> senders{0};
  std::atomic<int> sleepers{0};
  std::mutex wait_mutex;
  WaitList receivers{wait_mutex};

  // Moves packets[from..] in while there is room, push_mutex held; how many.
  std::size_t push_locked(std::vector<Bytes>& packets, std::size_t from);
  // Moves up to max packets out, pop_mutex held.
  std::size_t pop_locked(std::vector<Bytes>& out, std::size_t max);
  // Room for one more, push_mutex held.
  bool room_locked();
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
