#pragma once
// A byte ring that allocates while it holds data and frees its storage when
// emptied, growing by doubling up to a limit.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/bytes.h"

namespace quorb::netstack {

class RingBuffer {
 public:
  explicit RingBuffer(std::size_t limit = 0) : limit_(limit) {}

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
    std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[cap]);
    if (size_) peek(0, {fresh.get(), size_});
    buf_ = std::move(fresh);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;  // a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t limit_;
};

}  // namespace quorb::netstack
