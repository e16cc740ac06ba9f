#pragma once
// ProxyStream: the bidirectional asynchronous byte stream that every
// protocol and transport layer implements. Layers own the layer below as a
// std::unique_ptr<ProxyStream>. One read and one write may be in flight at
// the same time.
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/io_error.h"

namespace quorb::net {

class ProxyStream {
 public:
  virtual ~ProxyStream() = default;

  // Reads at least one byte into buf; 0 means end of stream.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) = 0;
  // Writes a prefix of data (at least one byte unless data is empty).
  // Sealing layers accept a whole unit: a cancelled write keeps its pending
  // unit, and repeating the same write completes it.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) = 0;
  virtual boost::asio::awaitable<IoResult<void>> flush() = 0;
  // Ends the writing side.
  virtual boost::asio::awaitable<IoResult<void>> shutdown() = 0;
  // Writes a prefix of the concatenated buffers. By default the first
  // non-empty buffer alone.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> bufs);
  // Whether write_vectored gathers several buffers at once.
  virtual bool is_write_vectored() const { return false; }

  // Readiness, for readers that hold no buffer while the peer is quiet:
  // wait_readable completes once try_read would not report would-block
  // (bytes ready in this layer or below, end of stream, or an error), and
  // try_read reads what is ready without waiting: at least one byte, 0 at end
  // of stream, or an error of kind WouldBlock. A layer answers from its own
  // buffered bytes first, then asks the stream below. Neither may be in
  // flight together with read().
  virtual boost::asio::awaitable<IoResult<void>> wait_readable() = 0;
  virtual IoResult<std::size_t> try_read(MutableByteView buf) = 0;
};

using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// Writes all of data; write-zero when the stream accepts nothing.
boost::asio::awaitable<IoResult<void>> write_all(ProxyStream& s, ByteView data);
// Whether a try_read error only means that nothing is ready yet.
inline bool would_block(const IoResult<std::size_t>& r) { return !r && r.error().kind() == IoErrorKind::WouldBlock; }
// Fills buf completely; unexpected-eof when the stream ends first.
boost::asio::awaitable<IoResult<void>> read_exact(ProxyStream& s, MutableByteView buf);

}  // namespace quorb::net
