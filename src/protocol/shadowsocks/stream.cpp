#include "protocol/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>

namespace quorb::protocol::shadowsocks {
namespace asio = boost::asio;

ShadowsocksStream::ShadowsocksStream(net::ProxyStreamPtr inner, ShadowsocksTcpState state)
    : inner_(std::move(inner)), state_(std::move(state)) {}

std::size_t ShadowsocksStream::deliver(MutableByteView buf) {
  const std::size_t n = std::min(buf.size(), plain_queue_.size() - plain_pos_);
  std::memcpy(buf.data(), plain_queue_.data() + plain_pos_, n);
  plain_pos_ += n;
  if (plain_pos_ == plain_queue_.size()) {
    plain_queue_.clear();
    plain_pos_ = 0;
  }
  return n;
}

asio::awaitable<IoResult<std::size_t>> ShadowsocksStream::read(MutableByteView buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    if (plain_pos_ < plain_queue_.size()) co_return deliver(buf);

    std::string_view missing;
    if (cipher_begin_ < cipher_end_) {
      const ByteView pending(cipher_buf_.data() + cipher_begin_, cipher_end_ - cipher_begin_);
      // A unit that fits the caller's buffer is opened right into it.
      PlainSink sink(plain_queue_, buf);
      DecodeStep step = state_.decode_unit(pending, sink);
      if (step.status == DecodeStep::Status::Failed) co_return std::unexpected(step.error->to_io_error());
      if (step.status == DecodeStep::Status::Done) {
        cipher_begin_ += step.used;
        if (cipher_begin_ == cipher_end_) cipher_begin_ = cipher_end_ = 0;
        if (sink.direct_len() > 0) co_return sink.direct_len();
        continue;
      }
      missing = step.part;
    }

    // Room for one more inner read behind the buffered bytes.
    if (cipher_buf_.size() - cipher_end_ < kReadSize) {
      if (cipher_begin_ > 0) {
        std::memmove(cipher_buf_.data(), cipher_buf_.data() + cipher_begin_, cipher_end_ - cipher_begin_);
        cipher_end_ -= cipher_begin_;
        cipher_begin_ = 0;
      }
      if (cipher_buf_.size() - cipher_end_ < kReadSize) cipher_buf_.resize(cipher_end_ + kReadSize);
    }
    auto n = co_await inner_->read(MutableByteView(cipher_buf_).subspan(cipher_end_, kReadSize));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      if (cipher_begin_ == cipher_end_) co_return 0;
      co_return std::unexpected(
          IoError(IoErrorKind::UnexpectedEof, ShadowsocksError::truncated(missing).to_string()));
    }
    cipher_end_ += *n;
  }
}

asio::awaitable<IoResult<void>> ShadowsocksStream::drain_out() {
  while (out_pos_ < out_buf_.size()) {
    auto n = co_await inner_->write(ByteView(out_buf_).subspan(out_pos_));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "shadowsocks stream write returned zero");
    out_pos_ += *n;
  }
  out_buf_.clear();
  out_pos_ = 0;
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> ShadowsocksStream::write(ByteView data) {
  if (auto r = co_await drain_out(); !r) co_return std::unexpected(r.error());
  if (write_pending_) {
    write_pending_ = false;
    co_return accepted_;
  }
  if (data.empty()) co_return 0;
  const ByteView unit = data.first(std::min(data.size(), kMaxWritePayload));
  if (auto r = state_.seal_payload(unit, out_buf_); !r) {
    out_buf_.clear();
    co_return std::unexpected(r.error().to_io_error());
  }
  // Marked before the inner write, so that a cancelled write is remembered.
  write_pending_ = true;
  accepted_ = unit.size();
  if (auto r = co_await drain_out(); !r) co_return std::unexpected(r.error());
  write_pending_ = false;
  co_return unit.size();
}

asio::awaitable<IoResult<void>> ShadowsocksStream::flush() {
  if (auto r = co_await drain_out(); !r) co_return r;
  write_pending_ = false;
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> ShadowsocksStream::shutdown() {
  if (auto r = co_await drain_out(); !r) co_return r;
  write_pending_ = false;
  co_return co_await inner_->shutdown();
}

}  // namespace quorb::protocol::shadowsocks
