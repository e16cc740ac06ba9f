/*
 * Implements TcpStream on one Asio TCP socket. Awaited reads and writes use the socket's
 * asynchronous operations, while the non-waiting paths use its synchronous ones in non-blocking
 * mode. read_outcome records end of stream or a hard read error in read_end_, and later reads,
 * try_reads and readiness waits answer from it without touching the socket. burst_ counts bytes
 * taken by non-waiting reads so that wait_readable can insert the bulk pause.
 */
#include "net/tcp_stream.h"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorb::net {
namespace asio = boost::asio;

namespace {

// The non-empty views of bufs as the socket's buffers, as many as seq
// holds; how many.
template <class View, class Buffer, std::size_t N>
std::size_t as_buffers(std::span<const View> bufs, std::array<Buffer, N>& seq) {
  // Empty views are skipped, and views past N are dropped, so a call with 20 non-empty buffers and
  // N of 16 moves at most the first 16: a prefix, as the contract allows.
  std::size_t count = 0;
  for (View b : bufs) {
    if (count == N) break;
    if (!b.empty()) seq[count++] = asio::buffer(b.data(), b.size());
  }
  return count;
}

}  // namespace

// Reads and writes go through the reactor's operations: a direct try on the
// socket raced the other direction's operation on another thread and
// corrupted a VMess-over-TLS transfer under ASan.
asio::awaitable<IoResult<std::size_t>> TcpStream::read(MutableByteView buf) {
  // An empty buffer reports 0 at once, without touching the socket or read_end_.
  if (buf.empty()) co_return 0;
  if (read_end_) co_return *read_end_;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return read_outcome(ec, n);
}

IoResult<std::size_t> TcpStream::read_outcome(boost::system::error_code ec, std::size_t n) {
  if (ec == asio::error::eof) {
    // End of stream is stored as a result of 0, so every later read reports it again.
    read_end_.emplace(0);
  } else if (ec) {
    IoResult<std::size_t> failed = std::unexpected(IoError::from_error_code(ec));
    // A cancelled read (or one that would block) ends nothing.
    if (ec == asio::error::operation_aborted || ec == asio::error::would_block) return failed;
    // Any other error is kept and returned by every later read.
    read_end_ = failed;
  } else {
    return n;
  }
  return *read_end_;
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write_buffers(std::span<const asio::const_buffer> bufs) {
  auto [ec, m] = co_await socket_.async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return m;
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write(ByteView data) {
  if (data.empty()) co_return 0;
  const asio::const_buffer one = asio::buffer(data.data(), data.size());
  co_return co_await write_buffers(std::span(&one, 1));
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write_vectored(std::span<const ByteView> bufs) {
  std::array<asio::const_buffer, 16> seq;
  const std::size_t count = as_buffers(bufs, seq);
  // No non-empty buffer: 0 without a socket operation.
  if (count == 0) co_return 0;
  co_return co_await write_buffers(std::span(seq.data(), count));
}

asio::awaitable<IoResult<void>> TcpStream::wait_readable() {
  if (read_end_) co_return IoResult<void>{};
  // Reading burst_ also clears it, so each wait starts a fresh count: try_reads of 10000 and 8000
  // bytes make 18000, at least 16384, so the next wait first sleeps 2 ms.
  if (std::exchange(burst_, 0) >= kBulkBurst) {
    // Ready or not after the pause: a try_read that would block brings the
    // reader back here, to the plain wait.
    asio::steady_timer pause(socket_.get_executor(), kBulkPause);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // A failed timer wait, such as a cancelled one, becomes the wait's error.
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    co_return IoResult<void>{};
  }
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

IoResult<void> TcpStream::non_blocking() {
  boost::system::error_code ec;
  // Only the socket's synchronous operations see this mode.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

IoResult<std::size_t> TcpStream::try_read(MutableByteView buf) {
  const MutableByteView one[1] = {buf};
  // The dereference holds because every path of this class's try_read_scatter returns a value.
  return *try_read_scatter(one);
}

std::optional<IoResult<std::size_t>> TcpStream::try_read_scatter(std::span<const MutableByteView> bufs) {
  std::array<asio::mutable_buffer, 4> seq;
  const std::size_t count = as_buffers(bufs, seq);
  // No buffers gives 0 before read_end_ or the socket is looked at.
  if (count == 0) return std::size_t{0};
  if (read_end_) return *read_end_;
  if (auto ok = non_blocking(); !ok) return std::unexpected(ok.error());
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(std::span(seq.data(), count), ec);
  // Only bytes of successful reads count towards burst_.
  if (!ec) burst_ += n;
  return read_outcome(ec, n);
}

std::optional<IoResult<std::size_t>> TcpStream::try_write_gather(std::span<const ByteView> bufs) {
  std::array<asio::const_buffer, 4> seq;
  const std::size_t count = as_buffers(bufs, seq);
  if (count == 0) return std::size_t{0};
  if (auto ok = non_blocking(); !ok) return std::unexpected(ok.error());
  boost::system::error_code ec;
  const std::size_t n = socket_.write_some(std::span(seq.data(), count), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return n;
}

asio::awaitable<IoResult<void>> TcpStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // not_connected counts as success, so shutting down a socket that is no longer connected reports
  // no error.
  if (ec && ec != asio::error::not_connected) co_return std::unexpected(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

}  // namespace quorb::net
