#pragma once
// The read-ahead buffer of a stream layer: the lower stream is read in large
// pieces into it and the layer takes whole units out of it, so a layer costs
// one lower read per buffer of wire bytes rather than one per unit part. The
// storage exists only while bytes wait in it.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "net/proxy_stream.h"

namespace quorb::net {

// At least one largest TLS record with room to spare.
inline constexpr std::size_t kReadAhead = 32 * 1024;

class ReadAhead {
 public:
  explicit ReadAhead(std::size_t capacity = kReadAhead) : capacity_(capacity) {}

  ByteView data() const { return ByteView(buf_.get() + begin_, end_ - begin_); }
  // The same bytes, for a layer that opens its units where they lie.
  MutableByteView mutable_data() { return MutableByteView(buf_.get() + begin_, end_ - begin_); }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  // Bytes of storage held: 0 whenever nothing is buffered.
  std::size_t storage_size() const { return size_; }
  // Drops n bytes from the front; the storage goes once nothing is left.
  void consume(std::size_t n);
  // Puts bytes in front of what is buffered (bytes read ahead by a layer
  // that hands its stream on).
  void prepend(ByteView bytes);
  // Moves every buffered byte out.
  Bytes take();

  // One read of the lower stream into the free room, waiting for bytes: the
  // count, 0 at end of stream.
  boost::asio::awaitable<IoResult<std::size_t>> fill(ProxyStream& lower);
  // The same without waiting (would-block when nothing is ready).
  IoResult<std::size_t> try_fill(ProxyStream& lower);

 private:
  // Free room after the buffered bytes, at least half the capacity.
  MutableByteView space();
  void commit(std::size_t n);

  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0;  // of buf_
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorb::net
