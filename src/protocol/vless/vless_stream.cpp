/*
 * VlessResponseStream removes the response header from the incoming bytes. It reads a two-byte
 * prefix (version, addons length) into prefix_, discards the addons, and then passes reads and
 * try_read straight to the inner stream. Both read paths use header_space and header_read, so a
 * header split across calls or stopped by WouldBlock resumes where it left off.
 * VlessLazyRequestStream keeps the request in a buffer until a write joins it, or until a read,
 * wait_readable or shutdown forces it out alone. push_request, under push_mutex_, is its only
 * sender, and written_ lets a cancelled push resume mid-buffer.
 */
#include "protocol/vless/vless_stream.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace quorb::protocol::vless {

namespace asio = boost::asio;

MutableByteView VlessResponseStream::header_space(std::span<std::uint8_t, 128> scratch) {
  // The span covers only the prefix bytes still missing, so the inner read cannot take payload
  // past the two bytes.
  if (state_ == State::ReadPrefix) return MutableByteView(prefix_).subspan(count_);
  // Addon bytes land in the caller's scratch and are dropped; capping at count_ leaves the payload
  // after them in the inner stream, e.g. 200 addon bytes take reads of up to 128, then 72.
  return MutableByteView(scratch).first(std::min(count_, scratch.size()));
}

IoResult<void> VlessResponseStream::header_read(std::size_t n) {
  if (state_ == State::ReadPrefix) {
    if (n == 0) return io_fail(IoErrorKind::UnexpectedEof, "VLESS: EOF while reading response prefix");
    count_ += n;
    if (count_ < 2) return {};
    if (prefix_[0] != 0) {
      return io_fail(IoErrorKind::InvalidData,
                     fmt::format("VLESS response header invalid version {} (expected 0); check "
                                 "uuid/flow/auth on the server",
                                 prefix_[0]));
    }
    // From here count_ is the number of addon bytes still to skip: a prefix 00 05 leaves 5 to
    // skip, while 00 00 goes straight to Pass.
    count_ = prefix_[1];
    state_ = count_ == 0 ? State::Pass : State::SkipAddons;
    return {};
  }
  if (n == 0) return io_fail(IoErrorKind::UnexpectedEof, "VLESS: EOF while reading response addons");
  count_ -= n;
  if (count_ == 0) state_ = State::Pass;
  return {};
}

asio::awaitable<IoResult<std::size_t>> VlessResponseStream::read(MutableByteView buf) {
  std::array<std::uint8_t, 128> scratch;
  while (state_ != State::Pass) {
    auto n = co_await inner_->read(header_space(scratch));
    if (!n) co_return std::unexpected(n.error());
    if (auto r = header_read(*n); !r) co_return std::unexpected(r.error());
  }
  co_return co_await inner_->read(buf);
}

asio::awaitable<IoResult<void>> VlessResponseStream::wait_readable() { co_return co_await inner_->wait_readable(); }

IoResult<std::size_t> VlessResponseStream::try_read(MutableByteView buf) {
  std::array<std::uint8_t, 128> scratch;
  while (state_ != State::Pass) {
    auto n = inner_->try_read(header_space(scratch));
    // While the header is incomplete, an inner WouldBlock is returned as is; state_ and count_
    // keep the progress for the next call.
    if (!n) return std::unexpected(n.error());
    if (auto r = header_read(*n); !r) return std::unexpected(r.error());
  }
  return inner_->try_read(buf);
}

asio::awaitable<IoResult<std::size_t>> VlessResponseStream::write(ByteView data) {
  co_return co_await inner_->write(data);
}
asio::awaitable<IoResult<void>> VlessResponseStream::flush() { co_return co_await inner_->flush(); }
asio::awaitable<IoResult<void>> VlessResponseStream::shutdown() { co_return co_await inner_->shutdown(); }

void VlessLazyRequestStream::arm(ByteView data) {
  buffer_.clear();
  buffer_.reserve(request_.size() + data.size());
  buffer_.insert(buffer_.end(), request_.begin(), request_.end());
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  written_ = 0;
  armed_len_ = data.size();
  armed_ = true;
}

asio::awaitable<IoResult<std::size_t>> VlessLazyRequestStream::push_request(bool force) {
  // The mutex stops a read and a write from writing the buffer at once; whichever waits then finds
  // sent_ set and returns 0.
  auto guard = co_await push_mutex_.lock();
  if (sent_) co_return 0;
  if (!armed_) {
    // Only flush reaches this point unarmed and without force, so a flush before the first write
    // sends nothing.
    if (!force) co_return 0;
    arm({});
    // A forced push sends the request alone; clearing write_armed_ keeps a later write from
    // counting its bytes as already sent.
    write_armed_ = false;
  }
  // written_ survives a cancel or failure, so the next push continues mid-buffer instead of
  // resending the request.
  while (written_ < buffer_.size()) {
    auto n = co_await inner_->write(ByteView(buffer_).subspan(written_));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "VLESS lazy request write returned zero");
    written_ += *n;
  }
  sent_ = true;
  armed_ = false;
  Bytes().swap(buffer_);
  // armed_len_ is the number of caller bytes that went out with the request, and 0 for a forced
  // push.
  co_return armed_len_;
}

asio::awaitable<IoResult<std::size_t>> VlessLazyRequestStream::write(ByteView data) {
  // A write whose bytes were armed with the request and not reported yet is
  // being repeated: a read may have sent them meanwhile.
  if (write_armed_ && !unit_.repeated_by(data)) co_return std::unexpected(net::pending_unit_mismatch());
  if (!sent_ || write_armed_) {
    // If a forced push armed the request alone and was cut short, the write leaves that buffer as
    // is: the push finishes the request, and data then goes out through the plain inner write
    // below.
    if (!sent_ && !armed_) {
      arm(data);
      write_armed_ = true;
    }
    auto pushed = co_await push_request(false);
    if (!pushed) {
      // The armed bytes become the pending unit, so a repeated write must carry the same bytes.
      if (write_armed_) unit_.keep(data.first(armed_len_));
      co_return std::unexpected(pushed.error());
    }
    // A read may have sent the request, with or without these bytes.
    if (write_armed_) {
      write_armed_ = false;
      unit_.clear();
      // pushed is 0 when a read already sent the buffer, so the armed length is reported instead.
      co_return armed_len_;
    }
  }
  co_return co_await inner_->write(data);
}

asio::awaitable<IoResult<std::size_t>> VlessLazyRequestStream::read(MutableByteView buf) {
  auto pushed = co_await push_request(true);
  if (!pushed) co_return std::unexpected(pushed.error());
  co_return co_await inner_->read(buf);
}

asio::awaitable<IoResult<void>> VlessLazyRequestStream::wait_readable() {
  auto pushed = co_await push_request(true);
  if (!pushed) co_return std::unexpected(pushed.error());
  co_return co_await inner_->wait_readable();
}

IoResult<std::size_t> VlessLazyRequestStream::try_read(MutableByteView buf) {
  // try_read cannot send, so before some async call has pushed the request there can be no answer
  // to read.
  if (!sent_) return io_fail(IoErrorKind::WouldBlock);
  return inner_->try_read(buf);
}

asio::awaitable<IoResult<void>> VlessLazyRequestStream::flush() {
  auto pushed = co_await push_request(false);
  if (!pushed) co_return std::unexpected(pushed.error());
  // Once the push has completed, the armed write's bytes are out, so the next write counts as new
  // data rather than a repeat.
  write_armed_ = false;
  unit_.clear();
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> VlessLazyRequestStream::shutdown() {
  auto pushed = co_await push_request(true);
  if (!pushed) co_return std::unexpected(pushed.error());
  write_armed_ = false;
  unit_.clear();
  co_return co_await inner_->shutdown();
}

bool is_vision_flow(const std::optional<std::string>& flow) {
  return flow && normalize_name(*flow) == "xtls-rprx-vision";
}

}  // namespace quorb::protocol::vless
