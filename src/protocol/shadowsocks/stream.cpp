/*
 * Turns an inner proxy stream into a Shadowsocks client stream. Reads pass received bytes through
 * ShadowsocksTcpState::decode_unit. Plaintext goes straight into the caller's buffer while it
 * fits; otherwise it is opened in place inside the receive buffer and handed out on later reads.
 * Writes seal one unit at a time into out_buf_ and drain it to the inner stream. A unit
 * interrupted mid-write stays pending until the same data is offered again, or until flush or
 * shutdown.
 */
#include "protocol/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>

namespace quorb::protocol::shadowsocks {
namespace asio = boost::asio;

ShadowsocksStream::ShadowsocksStream(net::ProxyStreamPtr inner, ShadowsocksTcpState state)
    : inner_(std::move(inner)), state_(std::move(state)) {}

// If buffered bytes leave at least min_read of free room, the buffer is kept as is. Otherwise it
// is resized or compacted so undecoded bytes start at 0. For example, while quiet with 3000 bytes
// pending, min_read is 1024 and want grows from 2048 to 4096, the first size holding 3000 + 1024.
void ShadowsocksStream::make_room() {
  const std::size_t pending = rx_end_ - rx_begin_;
  const std::size_t min_read = rx_quiet_ ? kSmallReceive / 2 : kMinRead;
  if (pending > 0 && rx_size_ - rx_end_ >= min_read) return;
  // The size the traffic asks for, more while an incomplete unit needs it; a
  // buffer shrinks only once drained.
  std::size_t want = rx_quiet_ ? kSmallReceive : kLargeReceive;
  while (pending + min_read > want) want *= 2;
  // While bytes are pending the buffer never shrinks. A smaller size is chosen only when it is
  // empty.
  if (pending > 0) want = std::max(want, rx_size_);
  if (want != rx_size_) {
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    if (pending > 0) std::memcpy(fresh.get(), rx_.get() + rx_begin_, pending);
    rx_ = std::move(fresh);
    rx_size_ = want;
  } else if (pending > 0 && rx_begin_ > 0) {
    std::memmove(rx_.get(), rx_.get() + rx_begin_, pending);
  }
  rx_begin_ = 0;
  rx_end_ = pending;
}

// In-place plaintext left from an earlier unit is served before any new unit is decoded, which
// keeps the output in order.
IoResult<std::size_t> ShadowsocksStream::decode_buffered(MutableByteView buf, std::string_view& missing) {
  for (;;) {
    if (plain_begin_ < plain_end_) {
      const std::size_t n = std::min(buf.size(), plain_end_ - plain_begin_);
      std::memcpy(buf.data(), rx_.get() + plain_begin_, n);
      plain_begin_ += n;
      return n;
    }

    // Units are opened straight into buf while they fit there; the first one
    // that does not is opened in place and read out by the next calls.
    std::size_t got = 0;
    while (rx_begin_ < rx_end_ && got < buf.size()) {
      // Each sink writes direct plaintext after the bytes already produced. Its in-place area is
      // the whole receive buffer, so a unit that does not fit can be opened over its own sealed
      // bytes.
      PlainSink sink(buf.subspan(got), MutableByteView(rx_.get(), rx_size_));
      const DecodeStep step = state_.decode_unit(ByteView(rx_.get() + rx_begin_, rx_end_ - rx_begin_), sink);
      if (step.status == DecodeStep::Status::Failed) {
        // Decoded bytes go first; the failing unit fails again on the next read.
        if (got > 0) return got;
        // A failing unit leaves rx_begin_ unchanged, which is why the next call meets the same
        // failure.
        return std::unexpected(step.error->to_io_error());
      }
      if (step.status == DecodeStep::Status::NeedMore) {
        missing = step.part;
        rx_need_more_ = true;
        break;
      }
      rx_begin_ += step.used;
      got += sink.direct_len();
      if (!sink.in_place().empty()) {
        plain_begin_ = static_cast<std::size_t>(sink.in_place().data() - rx_.get());
        plain_end_ = plain_begin_ + sink.in_place().size();
        break;
      }
    }
    if (got > 0) return got;
    // A unit that went wholly in place produced no direct bytes. The loop goes around again to
    // copy it out.
    if (plain_begin_ < plain_end_) continue;
    rx_need_more_ = true;
    return 0;
  }
}

MutableByteView ShadowsocksStream::receive_room() {
  // The plain range is empty whenever this is reached, and clearing it keeps offsets from pointing
  // into a buffer that make_room may replace.
  plain_begin_ = plain_end_ = 0;
  make_room();
  return MutableByteView(rx_.get() + rx_end_, rx_size_ - rx_end_);
}

IoResult<std::size_t> ShadowsocksStream::received(std::size_t n, std::size_t room, std::string_view missing) {
  // A zero-byte read ends the stream cleanly only when no partial unit is buffered. Otherwise the
  // error names the part that the decoder was still waiting for.
  if (n == 0) {
    if (rx_begin_ == rx_end_) {
      rx_.reset();  // nothing more comes
      rx_size_ = rx_begin_ = rx_end_ = 0;
      rx_ended_ = true;
      return 0;
    }
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof, ShadowsocksError::truncated(missing).to_string()));
  }
  rx_end_ += n;
  // A read that did not fill its room marks the node as quiet, so the next make_room aims for the
  // small buffer size.
  rx_quiet_ = n < room;
  rx_need_more_ = false;
  return n;
}

asio::awaitable<IoResult<std::size_t>> ShadowsocksStream::read(MutableByteView buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    std::string_view missing;
    auto got = decode_buffered(buf, missing);
    if (!got || *got > 0) co_return got;
    if (rx_ended_) co_return 0;
    const MutableByteView room = receive_room();
    auto n = co_await inner_->read(room);
    if (!n) co_return std::unexpected(n.error());
    auto r = received(*n, room.size(), missing);
    if (!r || *r == 0) co_return r;
  }
}

asio::awaitable<IoResult<void>> ShadowsocksStream::wait_readable() {
  // Undecoded bytes count as readable only when the last decode did not stop for lack of input.
  // Otherwise waiting on the inner stream is the only way forward.
  if (rx_ended_ || plain_begin_ < plain_end_ || (rx_begin_ < rx_end_ && !rx_need_more_)) co_return IoResult<void>{};
  co_return co_await inner_->wait_readable();
}

IoResult<std::size_t> ShadowsocksStream::try_read(MutableByteView buf) {
  if (buf.empty()) return 0;
  for (;;) {
    std::string_view missing;
    auto got = decode_buffered(buf, missing);
    if (!got || *got > 0) return got;
    if (rx_ended_) return 0;
    const MutableByteView room = receive_room();
    auto n = inner_->try_read(room);
    if (!n) return std::unexpected(n.error());
    auto r = received(*n, room.size(), missing);
    if (!r || *r == 0) return r;
  }
}

asio::awaitable<IoResult<void>> ShadowsocksStream::drain_out() {
  while (out_pos_ < out_buf_.size()) {
    auto n = co_await inner_->write(ByteView(out_buf_).subspan(out_pos_));
    if (!n) co_return std::unexpected(n.error());
    // A zero-length inner write would loop forever, so it is turned into a WriteZero error.
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "shadowsocks stream write returned zero");
    out_pos_ += *n;
  }
  out_buf_.clear();
  out_pos_ = 0;
  // Releases the capacity grown by a large unit once that unit is fully out.
  if (out_buf_.capacity() > kKeepSend) ByteBuffer().swap(out_buf_);
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> ShadowsocksStream::write(ByteView data) {
  // While a unit is pending, a write is accepted only if unit_.repeated_by accepts its data. The
  // call then finishes sending that unit and reports its size instead of sealing anything new.
  if (write_pending_ && !unit_.repeated_by(data)) co_return std::unexpected(net::pending_unit_mismatch());
  if (auto r = co_await drain_out(); !r) co_return std::unexpected(r.error());
  if (write_pending_) {
    write_pending_ = false;
    unit_.clear();
    co_return accepted_;
  }
  if (data.empty()) co_return 0;
  // Data beyond kMaxWritePayload is left for the caller's next write.
  const ByteView unit = data.first(std::min(data.size(), kMaxWritePayload));
  if (auto r = state_.seal_payload(unit, out_buf_); !r) {
    // A failed seal may leave partial bytes in out_buf_. Clearing them keeps those bytes from
    // being sent by a later drain.
    out_buf_.clear();
    co_return std::unexpected(r.error().to_io_error());
  }
  // Marked before the inner write, so that a cancelled write is remembered.
  write_pending_ = true;
  accepted_ = unit.size();
  if (auto r = co_await drain_out(); !r) {
    unit_.keep(unit);
    co_return std::unexpected(r.error());
  }
  write_pending_ = false;
  co_return unit.size();
}

asio::awaitable<IoResult<void>> ShadowsocksStream::flush() {
  if (auto r = co_await drain_out(); !r) co_return r;
  // Once the buffer is drained, nothing of the pending unit remains unsent, so the pending state
  // is dropped.
  write_pending_ = false;
  unit_.clear();
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> ShadowsocksStream::shutdown() {
  if (auto r = co_await drain_out(); !r) co_return r;
  write_pending_ = false;
  unit_.clear();
  co_return co_await inner_->shutdown();
}

}  // namespace quorb::protocol::shadowsocks
