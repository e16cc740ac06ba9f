#include "tun/packet_queues.h"

namespace quorb::tun {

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
  if (q_ && q_->senders.fetch_sub(1) == 1) q_->channel.close();
  q_.reset();
}

Result<void, QueueStatus> PacketSender::try_send(Bytes& packet) {
  if (!q_) return std::unexpected(QueueStatus::Closed);
  if (q_->channel.try_send(packet)) return {};
  return std::unexpected(q_->channel.is_closed() ? QueueStatus::Closed : QueueStatus::Full);
}

PacketReceiver& PacketReceiver::operator=(PacketReceiver&& o) noexcept {
  if (this != &o) {
    if (q_) q_->channel.close();
    q_ = std::move(o.q_);
  }
  return *this;
}

PacketReceiver::~PacketReceiver() {
  if (q_) q_->channel.close();
}

Result<Bytes, QueueStatus> PacketReceiver::try_receive() {
  if (!q_) return std::unexpected(QueueStatus::Closed);
  if (auto p = q_->channel.try_receive()) return std::move(*p);
  return std::unexpected(q_->channel.is_closed() ? QueueStatus::Closed : QueueStatus::Empty);
}

boost::asio::awaitable<std::optional<Bytes>> PacketReceiver::receive() {
  if (!q_) co_return std::nullopt;
  auto p = co_await q_->channel.receive();
  co_return p;
}

PacketQueue make_packet_queue(std::size_t capacity) {
  auto q = std::make_shared<detail::PacketQueueState>(capacity);
  return {PacketSender(q), PacketReceiver(q)};
}

TunPacketQueues TunPacketQueues::make(std::size_t capacity) {
  return {make_packet_queue(capacity), make_packet_queue(capacity)};
}

}  // namespace quorb::tun
