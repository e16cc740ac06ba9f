/*
 * Adapts one PipeEnd to the ProxyStream interface by forwarding reads, writes and readiness waits
 * to it; make_pipe_streams wraps both ends of one duplex pipe, so bytes written to one stream are
 * read from the other.
 */
#pragma once
// ProxyStream over one end of the in-memory duplex pipe.
#include "base/pipe.h"
#include "net/proxy_stream.h"

namespace quorb::net {

class PipeStream final : public ProxyStream {
 public:
  explicit PipeStream(PipeEnd end) : end_(std::move(end)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override { return end_.read(buf); }
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override { return end_.write(data); }
  boost::asio::awaitable<IoResult<void>> wait_readable() override { return end_.wait_readable(); }
  IoResult<std::size_t> try_read(MutableByteView buf) override { return end_.try_read(buf); }
  // The pipe holds no writer-side buffer of this class, so flush has nothing to push.
  boost::asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  boost::asio::awaitable<IoResult<void>> shutdown() override {
    // Only the write direction is shut down here; this call does not touch reads on this end.
    end_.shutdown_write();
    co_return IoResult<void>{};
  }

 private:
  PipeEnd end_;
};

// Two connected streams; each direction buffers at most capacity bytes.
inline std::pair<ProxyStreamPtr, ProxyStreamPtr> make_pipe_streams(std::size_t capacity) {
  auto [a, b] = make_duplex_pipe(capacity);
  return {std::make_unique<PipeStream>(std::move(a)), std::make_unique<PipeStream>(std::move(b))};
}

}  // namespace quorb::net
