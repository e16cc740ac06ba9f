#pragma once
// Shared byte views and the receive buffer that frames are split off without
// copying.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"

namespace quorb::protocol::zephel {

// A read-only view that keeps its storage alive. Copies share the storage.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // A view of its own copy of the bytes.
  static SharedBytes copy_of(ByteView bytes);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_, size_}; }
  operator ByteView() const { return view(); }  // NOLINT: a view is what callers read
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  // The part from offset on, at most count bytes; sharing the storage.
  SharedBytes sub(std::size_t offset, std::size_t count = static_cast<std::size_t>(-1)) const;

 private:
  std::shared_ptr<const std::uint8_t[]> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes received but not yet decoded. A reader writes into spare(), then
// commit()s what arrived; the decoder split()s whole frames off the front,
// which stay valid while the buffer goes on. Growth follows the bytes that
// arrive, never a length announced on the wire.
class ZephelRecvBuffer {
 public:
  explicit ZephelRecvBuffer(std::size_t capacity = 16384);

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  ByteView data() const { return {storage_.get() + begin_, size()}; }
  std::size_t capacity() const { return capacity_; }

  // Room for at least min_free more bytes at the end: the buffered bytes
  // move to the front of the storage, or to a larger one (at least 64 bytes
  // more) when they would not fit; storage still shared with split-off
  // frames is never written again.
  MutableByteView spare(std::size_t min_free = 1);
  void commit(std::size_t n) { end_ += n; }
  void append(ByteView bytes);
  // The first n buffered bytes as a shared view; they leave the buffer.
  SharedBytes split(std::size_t n);

 private:
  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace quorb::protocol::zephel
