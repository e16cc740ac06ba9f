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
};

using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// Writes all of data; write-zero when the stream accepts nothing.
boost::asio::awaitable<IoResult<void>> write_all(ProxyStream& s, ByteView data);
// Fills buf completely; unexpected-eof when the stream ends first.
boost::asio::awaitable<IoResult<void>> read_exact(ProxyStream& s, MutableByteView buf);

}  // namespace quorb::net
