#pragma once
// A stream between a layer and its real lower stream that can hold writes
// back (they hang until cancelled, as on a peer that stops reading) or fail
// the next write or flush, to put the layer's write path through a cancel or
// a fault at a chosen byte. Reads pass through.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/proxy_stream.h"

namespace quorb::test {

class GateStream final : public net::ProxyStream {
 public:
  explicit GateStream(net::ProxyStreamPtr inner) : inner_(std::move(inner)) {}

  // Writes pass n more bytes, then hang until cancelled, until release().
  void hold_after(std::size_t n) { room_ = n; }
  void release() { room_.reset(); }
  // The next write, or the next flush, fails with a connection reset.
  void fail_next_write() { fail_write_ = true; }
  void fail_next_flush() { fail_flush_ = true; }
  std::size_t hung_writes() const { return hung_writes_; }
  // Bytes passed below since the gate was made.
  std::size_t passed() const { return passed_; }

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override { return inner_->read(buf); }
  boost::asio::awaitable<IoResult<void>> wait_readable() override { return inner_->wait_readable(); }
  IoResult<std::size_t> try_read(MutableByteView buf) override { return inner_->try_read(buf); }

  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    if (data.empty()) co_return 0;
    if (fail_write_) {
      fail_write_ = false;
      co_return io_fail(IoErrorKind::ConnectionReset, "gate reset");
    }
    if (room_ && *room_ == 0) {
      ++hung_writes_;
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(ex, std::chrono::hours(24));
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
    }
    const ByteView part = room_ ? data.first(std::min(data.size(), *room_)) : data;
    auto n = co_await inner_->write(part);
    if (n) {
      passed_ += *n;
      if (room_) *room_ -= *n;
    }
    co_return n;
  }

  boost::asio::awaitable<IoResult<void>> flush() override {
    if (fail_flush_) {
      fail_flush_ = false;
      co_return io_fail(IoErrorKind::ConnectionReset, "gate reset");
    }
    co_return co_await inner_->flush();
  }
  boost::asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  net::ProxyStreamPtr inner_;
  std::optional<std::size_t> room_;
  bool fail_write_ = false;
  bool fail_flush_ = false;
  std::size_t hung_writes_ = 0;
  std::size_t passed_ = 0;
};

}  // namespace quorb::test
