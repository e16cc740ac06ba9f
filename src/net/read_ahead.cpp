/*
 * Storage handling for ReadAhead: space grows or compacts the buffer before each lower read,
 * commit records the count, and consume frees the storage once the buffered bytes run out. fill
 * and try_fill both run space then commit, so storage only outlives a read that brought bytes.
 */
#include "net/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace quorb::net {

void ReadAhead::consume(std::size_t n) {
  begin_ += std::min(n, size());
  if (begin_ != end_) return;
  buf_.reset();
  size_ = begin_ = end_ = 0;
}

MutableByteView ReadAhead::space() {
  const std::size_t held = size();
  // With capacity 32768 and 40000 bytes held, want is 56384, leaving 16384 bytes, half the
  // capacity, after the held bytes; with nothing held, want is just the capacity.
  const std::size_t want = std::max(capacity_, held + capacity_ / 2);
  if (size_ < want) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    if (held > 0) std::memcpy(bigger.get(), buf_.get() + begin_, held);
    buf_ = std::move(bigger);
    size_ = want;
    begin_ = 0;
    end_ = held;
  } else if (size_ - end_ < capacity_ / 2) {
    std::memmove(buf_.get(), buf_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  return MutableByteView(buf_.get() + end_, size_ - end_);
}

void ReadAhead::commit(std::size_t n) {
  end_ += n;
  // A zero count (end of stream or an error) on an empty buffer releases the storage space() just
  // made.
  if (empty()) consume(0);
}

void ReadAhead::prepend(ByteView bytes) {
  if (bytes.empty()) return;
  const Bytes rest = take();
  size_ = std::max(capacity_, bytes.size() + rest.size());
  buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
  std::memcpy(buf_.get(), bytes.data(), bytes.size());
  if (!rest.empty()) std::memcpy(buf_.get() + bytes.size(), rest.data(), rest.size());
  begin_ = 0;
  end_ = bytes.size() + rest.size();
}

Bytes ReadAhead::take() {
  Bytes out(data().begin(), data().end());
  consume(size());
  return out;
}

boost::asio::awaitable<IoResult<std::size_t>> ReadAhead::fill(ProxyStream& lower) {
  auto n = co_await lower.read(space());
  commit(n ? *n : 0);
  co_return n;
}

IoResult<std::size_t> ReadAhead::try_fill(ProxyStream& lower) {
  auto n = lower.try_read(space());
  commit(n ? *n : 0);
  return n;
}

}  // namespace quorb::net
