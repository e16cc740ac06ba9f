#pragma once
// A lower stream run by a script, to put a stream layer through partial
// reads and writes, an error after N bytes, end of stream at any byte and
// writes that hang until they are cancelled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wait_list.h"
#include "net/proxy_stream.h"

namespace quorb::test {

class FaultStream final : public net::ProxyStream {
 public:
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

  struct Script {
    Bytes inbound;                              // what reads hand out
    std::vector<std::size_t> read_sizes{kAll};  // at most this much per read, cycled
    std::optional<std::size_t> error_after;     // inbound bytes, then connection reset
    bool end = true;                            // end of stream after inbound; else reads hang
    std::size_t write_max = kAll;               // at most this much per write
    std::optional<std::size_t> hang_writes_after;  // written bytes; then writes hang until cancelled
  };

  explicit FaultStream(Script script) : s_(std::move(script)) {}

  // A new script, from its first byte.
  void set_script(Script script) {
    s_ = std::move(script);
    read_at_ = next_size_ = 0;
  }
  // A copy: a layer's own pump may still be writing on its thread.
  Bytes written() const {
    std::lock_guard lock(written_mutex_);
    return written_;
  }
  std::size_t inbound_size() const { return s_.inbound.size(); }
  // Read calls so far (read and try_read, whatever they gave).
  std::size_t read_calls() const { return read_calls_; }
  // Writes go on; a write hanging now (as in a layer's own pump, which no
  // caller cancels) resumes. May be called from any thread.
  void release_writes() {
    std::lock_guard lock(hang_mutex_);
    s_.hang_writes_after.reset();
    released_.notify_all_locked();
  }
  std::size_t hung_writes() const { return hung_writes_.load(); }
  // Completes once a write hangs (at once if one did); false when cancelled.
  boost::asio::awaitable<bool> until_a_write_hangs() {
    co_return co_await hung_.wait([this] { return hung_writes_.load() > 0; });
  }

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override {
    for (;;) {
      auto n = try_read(buf);  // counted there
      if (!net::would_block(n)) co_return n;
      co_await hang();
      co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
    }
  }

  boost::asio::awaitable<IoResult<void>> wait_readable() override {
    if (readable()) co_return IoResult<void>{};
    co_await hang();
    co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  }

  IoResult<std::size_t> try_read(MutableByteView buf) override {
    ++read_calls_;
    if (buf.empty()) return 0;
    const std::size_t limit = s_.error_after ? std::min(*s_.error_after, s_.inbound.size()) : s_.inbound.size();
    if (read_at_ < limit) {
      std::size_t n = std::min({buf.size(), limit - read_at_, s_.read_sizes[next_size_++ % s_.read_sizes.size()]});
      std::copy_n(s_.inbound.begin() + static_cast<std::ptrdiff_t>(read_at_), n, buf.begin());
      read_at_ += n;
      return n;
    }
    if (s_.error_after) return io_fail(IoErrorKind::ConnectionReset, "scripted reset");
    if (s_.end) return 0;
    return io_fail(IoErrorKind::WouldBlock);
  }

  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    if (data.empty()) co_return 0;
    std::size_t room = std::min(data.size(), s_.write_max);
    if (auto after = hang_after(); after && written_size() >= *after) {
      {
        std::lock_guard lock(hang_mutex_);
        ++hung_writes_;
        hung_.notify_all_locked();
      }
      if (!co_await released_.wait([this] { return !s_.hang_writes_after; }))
        co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
    } else if (after) {
      room = std::min(room, *after - written_size());
    }
    std::lock_guard lock(written_mutex_);
    written_.insert(written_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
    co_return room;
  }

  boost::asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  boost::asio::awaitable<IoResult<void>> shutdown() override {
    shut_ = true;
    co_return IoResult<void>{};
  }
  bool shut() const { return shut_; }

 private:
  bool readable() const {
    const std::size_t limit = s_.error_after ? std::min(*s_.error_after, s_.inbound.size()) : s_.inbound.size();
    return read_at_ < limit || s_.error_after || s_.end;
  }

  // Waits until the operation is cancelled.
  static boost::asio::awaitable<void> hang() {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, std::chrono::hours(24));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  std::size_t written_size() const {
    std::lock_guard lock(written_mutex_);
    return written_.size();
  }

  std::optional<std::size_t> hang_after() {
    std::lock_guard lock(hang_mutex_);
    return s_.hang_writes_after;
  }

  Script s_;
  std::mutex hang_mutex_;  // guards s_.hang_writes_after
  WaitList released_{hang_mutex_};
  WaitList hung_{hang_mutex_};
  std::size_t read_at_ = 0;
  std::size_t next_size_ = 0;
  mutable std::mutex written_mutex_;
  Bytes written_;
  std::atomic<std::size_t> hung_writes_ = 0;
  std::size_t read_calls_ = 0;
  bool shut_ = false;
};

}  // namespace quorb::test
