#include "tun/packet_queues.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace quorb::tun {

namespace detail {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// About a microsecond of trying: longer than either side holds the lock.
constexpr int kLockTries = 64;

}  // namespace

QueueLock::QueueLock(std::mutex& m) : m_(m) {
  for (int i = 0; i < kLockTries; ++i) {
    if (m_.try_lock()) return;
    cpu_relax();
  }
  m_.lock();
}

PacketQueueState::PacketQueueState(std::size_t capacity)
    : capacity(capacity == 0 ? 1 : capacity),
      mask(std::bit_ceil(this->capacity) - 1),
      slots(static_cast<Bytes*>(::operator new(sizeof(Bytes) * (mask + 1)))) {}

PacketQueueState::~PacketQueueState() {
  for (std::size_t i = head.load(); i != tail.load(); ++i) slots[i & mask].~Bytes();
  ::operator delete(slots);
}

std::size_t PacketQueueState::push_locked(std::vector<Bytes>& packets, std::size_t from) {
  const std::size_t t = tail.load(std::memory_order_relaxed);
  std::size_t room = capacity - (t - cached_head);
  if (room < packets.size() - from) {
    // Only a queue that looks full makes the sender read the receiver's index.
    cached_head = head.load(std::memory_order_acquire);
    room = capacity - (t - cached_head);
  }
  const std::size_t n = std::min(room, packets.size() - from);
  for (std::size_t i = 0; i < n; ++i) new (&slots[(t + i) & mask]) Bytes(std::move(packets[from + i]));
  if (n > 0) tail.store(t + n, std::memory_order_release);
  return n;
}

std::size_t PacketQueueState::pop_locked(std::vector<Bytes>& out, std::size_t max) {
  const std::size_t h = head.load(std::memory_order_relaxed);
  const std::size_t n = std::min(max, tail.load(std::memory_order_acquire) - h);
  // Room first: a throwing push_back would leave slots moved out and
  // destroyed that the index still counts as queued.
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    Bytes& slot = slots[(h + i) & mask];
    out.push_back(std::move(slot));
    slot.~Bytes();
  }
  if (n > 0) head.store(h + n, std::memory_order_release);
  return n;
}

bool PacketQueueState::room_locked() {
  const std::size_t t = tail.load(std::memory_order_relaxed);
  if (t - cached_head < capacity) return true;
  cached_head = head.load(std::memory_order_acquire);
  return t - cached_head < capacity;
}

bool PacketQueueState::full() {
  QueueLock lock(push_mutex);
  return !room_locked();
}

bool PacketQueueState::push_one(Bytes& packet) {
  QueueLock lock(push_mutex);
  if (!room_locked()) return false;
  const std::size_t t = tail.load(std::memory_order_relaxed);
  new (&slots[t & mask]) Bytes(std::move(packet));
  tail.store(t + 1, std::memory_order_release);
  return true;
}

std::optional<Bytes> PacketQueueState::pop_one() {
  QueueLock lock(pop_mutex);
  const std::size_t h = head.load(std::memory_order_relaxed);
  if (tail.load(std::memory_order_acquire) == h) return std::nullopt;
  Bytes& slot = slots[h & mask];
  std::optional<Bytes> p(std::move(slot));
  slot.~Bytes();
  head.store(h + 1, std::memory_order_release);
  return p;
}

QueueStatus PacketQueueState::empty_status() const {
  // Closed only once nothing sent before the close is left.
  return is_closed() && !has_items() ? QueueStatus::Closed : QueueStatus::Empty;
}

void PacketQueueState::wake_receivers() {
  // Pairs with the receiver's count of itself before its last look: either
  // it sees the packets just published or this sees it asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(wait_mutex);
  receivers.notify_all_locked();
}

std::size_t PacketQueueState::push(std::vector<Bytes>& packets, std::size_t from, std::vector<Bytes>* spent_out) {
  std::vector<Bytes> freed;  // freed after the lock, on this thread
  {
    QueueLock lock(spent_mutex);
    if (!spent_out) {
      freed = take_spent_locked();
    } else if (!spent.empty()) {
      for (Bytes& b : spent) spent_out->push_back(std::move(b));
      spent.clear();
      spent_bytes = 0;
    }
  }
  if (is_closed() || from >= packets.size()) return 0;
  std::size_t n = 0;
  {
    QueueLock lock(push_mutex);
    n = push_locked(packets, from);
  }
  // One wake-up for the whole batch.
  if (n > 0) wake_receivers();
  return n;
}

void PacketQueueState::keep_spent_locked(Bytes& b) {
  if (is_closed() || b.capacity() == 0) return;
  if (spent_bytes + b.capacity() > kSpentBufferBytes &&
      (b.capacity() > kSpentPacketBuffer || spent.size() >= kSpentBuffers))
    return;
  b.clear();
  spent_bytes += b.capacity();
  spent.push_back(std::move(b));
}

std::size_t PacketQueueState::pop(std::vector<Bytes>& out, std::size_t max, std::vector<Bytes>* spent_in) {
  if (spent_in && !spent_in->empty()) {
    QueueLock lock(spent_mutex);
    for (Bytes& b : *spent_in) keep_spent_locked(b);
  }
  QueueLock lock(pop_mutex);
  return pop_locked(out, max);
}

Bytes PacketQueueState::take_spare(std::size_t size) {
  Bytes b;
  {
    QueueLock lock(spent_mutex);
    if (spent.empty()) return b;
    b = std::move(spent.back());
    spent.pop_back();
    spent_bytes -= b.capacity();
  }
  // Not a large buffer for a small packet: queued packets keep to their size.
  if (b.capacity() < size || b.capacity() > 2 * size + 2048) Bytes().swap(b);
  return b;
}

bool PacketQueueState::has_spent() const {
  QueueLock lock(spent_mutex);
  return !spent.empty();
}

std::vector<Bytes> PacketQueueState::take_spent_locked() {
  spent_bytes = 0;
  return std::exchange(spent, {});
}

void PacketQueueState::drop_spent() {
  std::vector<Bytes> freed;
  QueueLock lock(spent_mutex);
  freed = take_spent_locked();
}

void PacketQueueState::close() {
  std::vector<Bytes> freed;
  {
    QueueLock lock(spent_mutex);
    closed.store(true, std::memory_order_seq_cst);
    freed = take_spent_locked();
  }
  std::lock_guard lock(wait_mutex);
  receivers.notify_all_locked();
}

std::size_t PacketQueueState::size() const {
  const std::size_t h = head.load(std::memory_order_acquire);
  const std::size_t t = tail.load(std::memory_order_acquire);
  // The receiver may have taken and the sender refilled between the loads.
  return std::min(t - h, capacity);
}

}  // namespace detail

PacketSender::PacketSender(std::shared_ptr<detail::PacketQueueState> q) : q_(std::move(q)) {
  if (q_) q_->senders.fetch_add(1);
}

PacketSender::PacketSender(const PacketSender& o) : PacketSender(o.q_) {}

PacketSender& PacketSender::operator=(PacketSender o) noexcept {
  release();
  q_ = std::move(o.q_);
  return *this;
}

PacketSender::~PacketSender() { release(); }

void PacketSender::release() {
  if (q_ && q_->senders.fetch_sub(1) == 1) q_->close();
  q_.reset();
}

Result<void, QueueStatus> PacketSender::try_send(Bytes& packet) {
  if (!q_) return std::unexpected(QueueStatus::Closed);
  if (q_->is_closed()) return std::unexpected(QueueStatus::Closed);
  if (!q_->push_one(packet)) return std::unexpected(QueueStatus::Full);
  q_->wake_receivers();
  return {};
}

Result<void, QueueStatus> PacketSender::try_send_copy(ByteView packet) {
  if (!q_) return std::unexpected(QueueStatus::Closed);
  if (q_->is_closed()) return std::unexpected(QueueStatus::Closed);
  if (q_->full()) return std::unexpected(QueueStatus::Full);
  Bytes b = q_->take_spare(packet.size());
  // The copy is made outside the locks, so the receiving side never waits
  // for it.
  b.assign(packet.begin(), packet.end());
  return try_send(b);
}

namespace {

// spent: where the queue's spent buffers go, or null to leave them.
Result<std::size_t, QueueStatus> send_batch(detail::PacketQueueState* q, std::vector<Bytes>& packets, std::size_t from,
                                            std::vector<Bytes>* spent) {
  if (!q) return std::unexpected(QueueStatus::Closed);
  const std::size_t taken = q->push(packets, from, spent);
  if (taken == 0 && from < packets.size() && q->is_closed()) return std::unexpected(QueueStatus::Closed);
  return taken;
}

// spent: buffers handed back to the queue, or null.
Result<std::size_t, QueueStatus> receive_batch(detail::PacketQueueState* q, std::vector<Bytes>& out, std::size_t max,
                                               std::vector<Bytes>* spent) {
  if (!q) return std::unexpected(QueueStatus::Closed);
  if (const std::size_t n = q->pop(out, max, spent); n > 0) return n;
  return std::unexpected(q->empty_status());
}

}  // namespace

Result<std::size_t, QueueStatus> PacketSender::try_send_batch(std::vector<Bytes>& packets, std::size_t from) {
  return send_batch(q_.get(), packets, from, nullptr);
}

Result<std::size_t, QueueStatus> PacketSender::try_send_batch(std::vector<Bytes>& packets, std::size_t from,
                                                              std::vector<Bytes>& spent) {
  return send_batch(q_.get(), packets, from, &spent);
}

PacketReceiver& PacketReceiver::operator=(PacketReceiver&& o) noexcept {
  if (this != &o) {
    if (q_) q_->close();
    q_ = std::move(o.q_);
  }
  return *this;
}

PacketReceiver::~PacketReceiver() {
  if (q_) q_->close();
}

Result<Bytes, QueueStatus> PacketReceiver::try_receive() {
  if (!q_) return std::unexpected(QueueStatus::Closed);
  if (auto p = q_->pop_one()) return std::move(*p);
  return std::unexpected(q_->empty_status());
}

Result<std::size_t, QueueStatus> PacketReceiver::try_receive_batch(std::vector<Bytes>& out, std::size_t max) {
  return receive_batch(q_.get(), out, max, nullptr);
}

Result<std::size_t, QueueStatus> PacketReceiver::try_receive_batch(std::vector<Bytes>& out, std::size_t max,
                                                                   std::vector<Bytes>& spent) {
  auto r = receive_batch(q_.get(), out, max, &spent);
  spent.clear();  // those the queue did not keep are freed after its lock
  return r;
}

Result<std::size_t, QueueStatus> PacketReceiver::try_receive_into(std::span<std::uint8_t> buf) {
  if (!q_) return std::unexpected(QueueStatus::Closed);
  auto p = q_->pop_one();
  if (!p) return std::unexpected(q_->empty_status());
  // The copy is made outside the locks; the buffer then goes back for reuse.
  const std::size_t size = p->size();
  if (size <= buf.size()) std::memcpy(buf.data(), p->data(), size);
  {
    detail::QueueLock lock(q_->spent_mutex);
    q_->keep_spent_locked(*p);
  }
  return size;
}

void PacketReceiver::give_back(std::vector<Bytes>& spent) {
  if (q_ && !spent.empty()) {
    detail::QueueLock lock(q_->spent_mutex);
    for (Bytes& b : spent) q_->keep_spent_locked(b);
  }
  spent.clear();
}

boost::asio::awaitable<std::optional<Bytes>> PacketReceiver::receive() {
  if (!q_) co_return std::nullopt;
  for (;;) {
    if (auto p = try_receive()) co_return std::move(*p);
    else if (p.error() == QueueStatus::Closed) co_return std::nullopt;
    // A cancelled wait ends the receive as a closed queue would. Counted
    // as asleep before the last look, so a sender either wakes this wait or
    // its packet is seen by the look.
    q_->sleepers.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool woken = co_await q_->receivers.wait([q = q_.get()] { return q->is_closed() || q->has_items(); });
    q_->sleepers.fetch_sub(1, std::memory_order_relaxed);
    if (!woken) co_return std::nullopt;
  }
}

PacketQueue make_packet_queue(std::size_t capacity) {
  auto q = std::make_shared<detail::PacketQueueState>(capacity);
  return {PacketSender(q), PacketReceiver(q)};
}

TunPacketQueues TunPacketQueues::make(std::size_t capacity) {
  return {make_packet_queue(capacity), make_packet_queue(capacity)};
}

}  // namespace quorb::tun
