/*
 * Implements the shared byte views and the receive buffer behind frame decoding. copy_of gives a
 * view owning its own copy, and sub narrows a view while keeping the same owner. The buffer hands
 * out room at its end through spare, advances end_ on commit, and split hands the front bytes out
 * as views sharing the storage. Whether spare may move bytes within the storage or must allocate a
 * new block depends on the storage's use count, which is what keeps split-off frames intact.
 */
#include "protocol/zephel/buffer.h"

#include <algorithm>
#include <cstring>

namespace quorb::protocol::zephel {

SharedBytes SharedBytes::copy_of(ByteView bytes) {
  // Empty input allocates nothing and yields a view with null data and no owner.
  if (bytes.empty()) return {};
  auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  const std::uint8_t* p = storage.get();
  return {std::move(storage), p, bytes.size()};
}

SharedBytes SharedBytes::sub(std::size_t offset, std::size_t count) const {
  // Both bounds are clamped, so nothing is read past the view. For example, with size 10, sub(4)
  // is bytes 4..9 and sub(12, 3) is empty.
  offset = std::min(offset, size_);
  count = std::min(count, size_ - offset);
  return {owner_, data_ + offset, count};
}

ZephelRecvBuffer::ZephelRecvBuffer(std::size_t capacity)
    : storage_(std::make_shared_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(capacity, 1))),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

MutableByteView ZephelRecvBuffer::spare(std::size_t min_free) {
  min_free = std::max<std::size_t>(min_free, 1);
  // A count above 1 means some split-off SharedBytes still points into this storage.
  const bool shared = storage_.use_count() > 1;
  // An empty, unshared buffer restarts at offset 0, so all of its capacity is free without moving
  // anything.
  if (!shared && begin_ == end_) begin_ = end_ = 0;
  // The spare room lies after every split-off frame: writing it is safe.
  if (capacity_ - end_ >= min_free) return {storage_.get() + end_, capacity_ - end_};
  const std::size_t held = size();
  const std::size_t need = held + min_free;
  if (!shared && need <= capacity_) {
    // memmove because the source and destination ranges can overlap.
    std::memmove(storage_.get(), storage_.get() + begin_, held);
  } else {
    // A same-size block is allocated when the bytes would fit but the storage is shared. Otherwise
    // the buffer grows by at least max(64, capacity): with capacity 16384, 16000 held and min_free
    // 1000, need is 17000 and cap becomes 32768.
    const std::size_t cap =
        need <= capacity_ ? capacity_ : std::max(need, capacity_ + std::max<std::size_t>(64, capacity_));
    auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(cap);
    if (held != 0) std::memcpy(fresh.get(), storage_.get() + begin_, held);
    storage_ = std::move(fresh);
    capacity_ = cap;
  }
  begin_ = 0;
  end_ = held;
  return {storage_.get() + end_, capacity_ - end_};
}

void ZephelRecvBuffer::append(ByteView bytes) {
  if (bytes.empty()) return;
  MutableByteView room = spare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

SharedBytes ZephelRecvBuffer::split(std::size_t n) {
  n = std::min(n, size());
  // The view shares storage_, which raises its use count, so spare will not overwrite these bytes.
  SharedBytes out(storage_, storage_.get() + begin_, n);
  begin_ += n;
  return out;
}

}  // namespace quorb::protocol::zephel
