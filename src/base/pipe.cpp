/*
 * In-memory byte pipes between coroutines. Each PipeDirection is a bounded ring buffer under one
 * mutex, with a wait list for readers (woken by data or a closed write side) and one for writers
 * (woken by space or either side closing). A PipeEnd reads from one direction and writes to
 * another: a duplex pair crosses two directions, and a one-way pair shares one. Closing an end
 * closes the write side of its out direction and the read side of its in direction.
 */
#include "base/pipe.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/wait_list.h"

namespace quorb {
namespace detail {

// One direction: a ring buffer allocated while it holds data.
class PipeDirection {
 public:
  // The capacity is at least 1, so the ring arithmetic never takes a modulus of zero.
  explicit PipeDirection(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Tries again after each wake-up, because another reader may have drained the data first; a
  // failed wait gives Interrupted.
  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView out) {
    for (;;) {
      auto n = try_read(out);
      if (n || n.error().kind() != IoErrorKind::WouldBlock) co_return n;
      if (!co_await readers_.wait([this] { return size_ > 0 || write_closed_; }))
        co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
    }
  }

  boost::asio::awaitable<IoResult<void>> wait_readable() {
    if (!co_await readers_.wait([this] { return size_ > 0 || write_closed_; }))
      co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
    co_return IoResult<void>{};
  }

  IoResult<std::size_t> try_read(MutableByteView out) {
    // An empty out gets 0 even on an open pipe, so 0 means end of stream only for a non-empty
    // buffer.
    if (out.empty()) return 0;
    std::lock_guard lock(mutex_);
    if (size_ > 0) {
      std::size_t n = take_locked(out);
      writers_.notify_all_locked();
      return n;
    }
    if (write_closed_) {
      if (write_error_) return std::unexpected(*write_error_);
      return 0;
    }
    return io_fail(IoErrorKind::WouldBlock);
  }

  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView in) {
    if (in.empty()) co_return 0;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Either close refuses the write, even when there is free space.
        if (write_closed_ || read_closed_) co_return io_fail(IoErrorKind::BrokenPipe);
        if (size_ < capacity_) {
          std::size_t n = put_locked(in);
          readers_.notify_all_locked();
          co_return n;
        }
      }
      if (!co_await writers_.wait([this] { return size_ < capacity_ || write_closed_ || read_closed_; }))
        co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
    }
  }

  void close_write(std::optional<IoError> error = std::nullopt) {
    std::lock_guard lock(mutex_);
    // Only the first close records its error, which a reader gets once the buffered data is
    // drained.
    if (!write_closed_) write_error_ = std::move(error);
    write_closed_ = true;
    readers_.notify_all_locked();
    writers_.notify_all_locked();
  }
  void close_read() {
    std::lock_guard lock(mutex_);
    read_closed_ = true;
    // Buffered data is thrown away, and the writers woken here then fail with BrokenPipe.
    size_ = 0;
    head_ = 0;
    buf_.reset();
    writers_.notify_all_locked();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return size_;
  }

 private:
  // With capacity 8, head 6, size 4 and a 10-byte out: n=4, two bytes come from 6..7 and two from
  // 0..1; size then reaches 0, which resets head and frees the buffer.
  std::size_t take_locked(MutableByteView out) {
    std::size_t n = std::min(out.size(), size_);
    std::size_t first = std::min(n, capacity_ - head_);
    std::memcpy(out.data(), buf_.get() + head_, first);
    std::memcpy(out.data() + first, buf_.get(), n - first);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
    if (size_ == 0) {
      head_ = 0;
      buf_.reset();  // idle pipes hold no buffer
    }
    return n;
  }
  std::size_t put_locked(ByteView in) {
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    std::size_t n = std::min(in.size(), capacity_ - size_);
    // With capacity 8, head 6, size 1 and 5 bytes in: tail is 7, one byte goes at 7 and four at
    // 0..3. Longer input is cut to the free space.
    std::size_t tail = (head_ + size_) % capacity_;
    std::size_t first = std::min(n, capacity_ - tail);
    std::memcpy(buf_.get() + tail, in.data(), first);
    std::memcpy(buf_.get(), in.data() + first, n - first);
    size_ += n;
    return n;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool write_closed_ = false;
  std::optional<IoError> write_error_;  // read in place of end of stream
  bool read_closed_ = false;
  // Both lists are built on mutex_, the lock that guards the state their predicates read, and
  // every notify_all_locked call here is made with it held.
  WaitList readers_{mutex_};
  WaitList writers_{mutex_};
};

}  // namespace detail

PipeEnd::PipeEnd(std::shared_ptr<detail::PipeDirection> in, std::shared_ptr<detail::PipeDirection> out)
    : in_(std::move(in)), out_(std::move(out)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    close();
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
  }
  return *this;
}

PipeEnd::~PipeEnd() { close(); }

void PipeEnd::close() {
  if (out_) out_->close_write();
  if (in_) in_->close_read();
  in_.reset();
  out_.reset();
}

boost::asio::awaitable<IoResult<std::size_t>> PipeEnd::read(MutableByteView buf) {
  if (!in_) co_return io_fail(IoErrorKind::NotConnected);
  // The local copy keeps the direction alive across the suspension if this end is closed or moved
  // meanwhile.
  auto in = in_;
  co_return co_await in->read(buf);
}

boost::asio::awaitable<IoResult<void>> PipeEnd::wait_readable() {
  if (!in_) co_return io_fail(IoErrorKind::NotConnected);
  auto in = in_;
  co_return co_await in->wait_readable();
}

IoResult<std::size_t> PipeEnd::try_read(MutableByteView buf) {
  if (!in_) return io_fail(IoErrorKind::NotConnected);
  return in_->try_read(buf);
}

boost::asio::awaitable<IoResult<std::size_t>> PipeEnd::write(ByteView data) {
  if (!out_) co_return io_fail(IoErrorKind::NotConnected);
  auto out = out_;
  co_return co_await out->write(data);
}

// Stops at the first failure; bytes written before it stay in the pipe.
boost::asio::awaitable<IoResult<void>> PipeEnd::write_all(ByteView data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

void PipeEnd::shutdown_write() {
  if (out_) out_->close_write();
}

void PipeEnd::fail_write(IoError error) {
  if (out_) out_->close_write(std::move(error));
}

std::size_t PipeEnd::readable() const { return in_ ? in_->size() : 0; }

// The first end reads b_to_a and writes a_to_b; the second does the reverse.
std::pair<PipeEnd, PipeEnd> make_duplex_pipe(std::size_t capacity_each_way) {
  auto a_to_b = std::make_shared<detail::PipeDirection>(capacity_each_way);
  auto b_to_a = std::make_shared<detail::PipeDirection>(capacity_each_way);
  return {PipeEnd(b_to_a, a_to_b), PipeEnd(a_to_b, b_to_a)};
}

// The first end only writes and the second only reads; using the missing direction gives
// NotConnected.
std::pair<PipeEnd, PipeEnd> make_one_way_pipe(std::size_t capacity) {
  auto direction = std::make_shared<detail::PipeDirection>(capacity);
  return {PipeEnd(nullptr, direction), PipeEnd(direction, nullptr)};
}

}  // namespace quorb
