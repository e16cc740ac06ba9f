#pragma once
// A byte ring that allocates while it holds data and gives its storage back
// when emptied, growing by doubling up to a limit. Storage given back goes to
// a pool when there is one, so a busy connection whose buffer empties and
// fills again takes the same block back instead of allocating anew.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace quorb::netstack {

// Free blocks of rings (power-of-two sizes), at most max_bytes in all; one
// thread.
class BufferPool {
 public:
  explicit BufferPool(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of at least want bytes (its size in cap), or null: the largest
  // of no more than up_to, else the smallest.
  std::unique_ptr<std::uint8_t[]> take(std::size_t want, std::size_t& cap, std::size_t up_to = 0) {
    std::size_t best = blocks_.size();
    auto better = [&](std::size_t c, std::size_t than) {
      if (c <= up_to && than <= up_to) return c > than;
      return than > up_to ? c < than : false;
    };
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      if (blocks_[i].cap >= want && (best == blocks_.size() || better(blocks_[i].cap, blocks_[best].cap))) best = i;
    if (best == blocks_.size()) return nullptr;
    cap = blocks_[best].cap;
    auto block = std::move(blocks_[best].data);
    blocks_[best] = std::move(blocks_.back());
    blocks_.pop_back();
    bytes_ -= cap;
    return block;
  }
  // Keeps the block unless that would pass the bound.
  void give(std::unique_ptr<std::uint8_t[]> block, std::size_t cap) {
    if (!block || bytes_ + cap > max_bytes_) return;
    bytes_ += cap;
    ++gives_;
    blocks_.push_back({std::move(block), cap});
  }
  // Frees every kept block.
  void clear() {
    blocks_.clear();
    bytes_ = 0;
  }
  std::size_t bytes() const { return bytes_; }
  // Blocks kept so far: tells whether the pool was used since a last look.
  std::uint64_t gives() const { return gives_; }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap;
  };
  std::vector<Block> blocks_;
  std::size_t bytes_ = 0;
  std::uint64_t gives_ = 0;
  std::size_t max_bytes_;
};

class RingBuffer {
 public:
  explicit RingBuffer(std::size_t limit = 0, BufferPool* pool = nullptr) : limit_(limit), pool_(pool) {}
  ~RingBuffer() { release(); }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t limit() const { return limit_; }
  void set_limit(std::size_t limit) { limit_ = limit; }
  std::size_t room() const { return limit_ > size_ ? limit_ - size_ : 0; }
  std::size_t allocated() const { return cap_; }

  // Appends as much of data as fits under the limit; returns the count.
  std::size_t push(ByteView data) {
    const std::size_t n = std::min(data.size(), room());
    if (n == 0) return 0;
    reserve(size_ + n);
    std::size_t tail = (head_ + size_) & (cap_ - 1);
    const std::size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, data.data(), first);
    if (n > first) std::memcpy(buf_.get(), data.data() + first, n - first);
    size_ += n;
    return n;
  }
  // Copies out.size() bytes starting offset bytes past the head.
  void peek(std::size_t offset, MutableByteView out) const {
    if (out.empty()) return;
    std::size_t at = (head_ + offset) & (cap_ - 1);
    const std::size_t first = std::min(out.size(), cap_ - at);
    std::memcpy(out.data(), buf_.get() + at, first);
    if (out.size() > first) std::memcpy(out.data() + first, buf_.get(), out.size() - first);
  }
  // The bytes [offset, offset + n) past the head as one or two spans (the
  // second when they wrap), without copying.
  std::pair<ByteView, ByteView> spans(std::size_t offset, std::size_t n) const {
    if (n == 0) return {};
    const std::size_t at = (head_ + offset) & (cap_ - 1);
    const std::size_t first = std::min(n, cap_ - at);
    return {ByteView(buf_.get() + at, first), ByteView(buf_.get(), n - first)};
  }
  // Free storage for n more bytes past the tail (n no more than room()), as
  // one or two spans, for a writer that fills them in place and then
  // commits what it wrote.
  std::pair<MutableByteView, MutableByteView> room_spans(std::size_t n) {
    n = std::min(n, room());
    if (n == 0) return {};
    reserve(size_ + n);
    const std::size_t tail = (head_ + size_) & (cap_ - 1);
    const std::size_t first = std::min(n, cap_ - tail);
    return {MutableByteView(buf_.get() + tail, first), MutableByteView(buf_.get(), n - first)};
  }
  // Takes n bytes written into the spans of room_spans.
  void commit(std::size_t n) {
    size_ += n;
    if (size_ == 0) release();
  }
  // Puts data back in front of what the ring holds (past the limit if need
  // be: the bytes were taken in before).
  void push_front(ByteView data) {
    const std::size_t n = data.size();
    if (n == 0) return;
    reserve(size_ + n);
    head_ = (head_ - n) & (cap_ - 1);
    const std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(buf_.get() + head_, data.data(), first);
    if (n > first) std::memcpy(buf_.get(), data.data() + first, n - first);
    size_ += n;
  }
  void pop(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) & (cap_ - 1);
    if (size_ == 0) release();
  }
  std::size_t read(MutableByteView out) {
    const std::size_t n = std::min(out.size(), size_);
    peek(0, out.first(n));
    pop(n);
    return n;
  }
  void release() {
    if (pool_) pool_->give(std::move(buf_), cap_);
    buf_.reset();
    cap_ = 0;
    head_ = 0;
    size_ = 0;
  }

 private:
  void reserve(std::size_t want) {
    if (want <= cap_) return;
    std::size_t cap = cap_ ? cap_ : 2048;
    while (cap < want) cap *= 2;
    std::unique_ptr<std::uint8_t[]> fresh;
    // A ring that fills again takes back a block as large as its limit
    // allows when one is free: no copies while it grows anew.
    if (pool_) fresh = pool_->take(cap, cap, limit_);
    if (!fresh) fresh.reset(new std::uint8_t[cap]);
    if (size_) peek(0, {fresh.get(), size_});
    if (pool_) pool_->give(std::move(buf_), cap_);
    buf_ = std::move(fresh);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;  // a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t limit_;
  BufferPool* pool_;
};

}  // namespace quorb::netstack
