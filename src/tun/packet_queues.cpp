#include "tun/packet_queues.h"

#include <cstring>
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

std::size_t PacketQueueState::push(std::vector<Bytes>& packets, std::size_t from, std::vector<Bytes>* spent_out) {
  std::vector<Bytes> freed;  // freed after the lock, on this thread
  QueueLock lock(mutex);
  if (!spent_out) {
    freed = take_spent_locked();
  } else if (!spent.empty()) {
    for (Bytes& b : spent) spent_out->push_back(std::move(b));
    spent.clear();
    spent_bytes = 0;
  }
  if (closed) return 0;
  std::size_t next = from;
  while (next < packets.size() && items.size() < capacity) items.push_back(std::move(packets[next++]));
  // One wake-up for the whole batch.
  if (next > from) receivers.notify_all_locked();
  return next - from;
}

void PacketQueueState::keep_spent_locked(Bytes& b) {
  if (closed || b.capacity() == 0) return;
  if (spent_bytes + b.capacity() > kSpentBufferBytes &&
      (b.capacity() > kSpentPacketBuffer || spent.size() >= kSpentBuffers))
    return;
  b.clear();
  spent_bytes += b.capacity();
  spent.push_back(std::move(b));
}

std::size_t PacketQueueState::pop(std::vector<Bytes>& out, std::size_t max, std::vector<Bytes>* spent) {
  QueueLock lock(mutex);
  if (spent)
    for (Bytes& b : *spent) keep_spent_locked(b);
  const std::size_t n = std::min(max, items.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(items.front()));
    items.pop_front();
  }
  return n;
}

bool PacketQueueState::has_spent() const {
  QueueLock lock(mutex);
  return !spent.empty();
}

std::vector<Bytes> PacketQueueState::take_spent_locked() {
  spent_bytes = 0;
  return std::exchange(spent, {});
}

void PacketQueueState::drop_spent() {
  std::vector<Bytes> freed;
  QueueLock lock(mutex);
  freed = take_spent_locked();
}

void PacketQueueState::close() {
  std::vector<Bytes> freed;
  QueueLock lock(mutex);
  freed = take_spent_locked();
  closed = true;
  receivers.notify_all_locked();
}

bool PacketQueueState::is_closed() const {
  QueueLock lock(mutex);
  return closed;
}

std::size_t PacketQueueState::size() const {
  QueueLock lock(mutex);
  return items.size();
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
  detail::QueueLock lock(q_->mutex);
  if (q_->closed) return std::unexpected(QueueStatus::Closed);
  if (q_->items.size() >= q_->capacity) return std::unexpected(QueueStatus::Full);
  q_->items.push_back(std::move(packet));
  q_->receivers.notify_one_locked();
  return {};
}

Result<void, QueueStatus> PacketSender::try_send_copy(ByteView packet) {
  if (!q_) return std::unexpected(QueueStatus::Closed);
  Bytes b;
  {
    detail::QueueLock lock(q_->mutex);
    if (q_->closed) return std::unexpected(QueueStatus::Closed);
    if (q_->items.size() >= q_->capacity) return std::unexpected(QueueStatus::Full);
    if (!q_->spent.empty()) {
      b = std::move(q_->spent.back());
      q_->spent.pop_back();
      q_->spent_bytes -= b.capacity();
    }
  }
  // Not a large buffer for a small packet: queued packets keep to their size.
  if (b.capacity() < packet.size() || b.capacity() > 2 * packet.size() + 2048) Bytes().swap(b);
  // The copy is made outside the lock, so the receiving side never waits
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
  return std::unexpected(q->is_closed() ? QueueStatus::Closed : QueueStatus::Empty);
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
  detail::QueueLock lock(q_->mutex);
  if (q_->items.empty()) return std::unexpected(q_->closed ? QueueStatus::Closed : QueueStatus::Empty);
  Bytes p = std::move(q_->items.front());
  q_->items.pop_front();
  return p;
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
  Bytes p;
  {
    detail::QueueLock lock(q_->mutex);
    if (q_->items.empty()) return std::unexpected(q_->closed ? QueueStatus::Closed : QueueStatus::Empty);
    p = std::move(q_->items.front());
    q_->items.pop_front();
  }
  // The copy is made outside the lock; the buffer then goes back for reuse.
  const std::size_t size = p.size();
  if (size <= buf.size()) std::memcpy(buf.data(), p.data(), size);
  {
    detail::QueueLock lock(q_->mutex);
    q_->keep_spent_locked(p);
  }
  return size;
}

void PacketReceiver::give_back(std::vector<Bytes>& spent) {
  if (q_ && !spent.empty()) {
    detail::QueueLock lock(q_->mutex);
    for (Bytes& b : spent) q_->keep_spent_locked(b);
  }
  spent.clear();
}

boost::asio::awaitable<std::optional<Bytes>> PacketReceiver::receive() {
  if (!q_) co_return std::nullopt;
  for (;;) {
    if (auto p = try_receive()) co_return std::move(*p);
    else if (p.error() == QueueStatus::Closed) co_return std::nullopt;
    // A cancelled wait ends the receive as a closed queue would.
    if (!co_await q_->receivers.wait([q = q_.get()] { return q->closed || !q->items.empty(); })) co_return std::nullopt;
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
