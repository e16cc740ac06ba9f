#pragma once
// In-memory duplex byte pipe. Each direction holds at most `capacity` bytes:
// a writer waits while it is full. Shutting down one end's write side gives the
// other end end of stream after the buffered bytes; dropping an end also makes
// the peer's writes fail with broken pipe.
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/io_error.h"

namespace quorb {

namespace detail {
class PipeDirection;
}

class PipeEnd {
 public:
  PipeEnd() = default;
  PipeEnd(std::shared_ptr<detail::PipeDirection> in, std::shared_ptr<detail::PipeDirection> out);
  PipeEnd(PipeEnd&&) noexcept = default;
  PipeEnd& operator=(PipeEnd&&) noexcept;
  ~PipeEnd();

  // Reads at least one byte, or 0 at end of stream.
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf);
  // Writes at least one byte, waiting for space; broken pipe when the peer is gone.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data);
  // Writes everything.
  boost::asio::awaitable<IoResult<void>> write_all(ByteView data);
  // Ends this end's writing side; the peer reads end of stream after the buffered bytes.
  void shutdown_write();
  // Ends this end's writing side with an error: the peer reads it, in place
  // of end of stream, after the buffered bytes.
  void fail_write(IoError error);
  // Completes once a read would not wait: bytes buffered or end of stream.
  boost::asio::awaitable<IoResult<void>> wait_readable();
  // Reads buffered bytes without waiting: 0 at end of stream, WouldBlock
  // when nothing is buffered.
  IoResult<std::size_t> try_read(MutableByteView buf);
  // Bytes buffered towards this end.
  std::size_t readable() const;

 private:
  void close();
  std::shared_ptr<detail::PipeDirection> in_;
  std::shared_ptr<detail::PipeDirection> out_;
};

std::pair<PipeEnd, PipeEnd> make_duplex_pipe(std::size_t capacity_each_way);
// One direction only: the first end writes, the second reads; the missing
// direction's operations fail with not connected.
std::pair<PipeEnd, PipeEnd> make_one_way_pipe(std::size_t capacity);

}  // namespace quorb
