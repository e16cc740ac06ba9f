#include "protocol/anytls/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quorb::protocol::anytls {

namespace asio = boost::asio;

namespace {
std::unexpected<IoError> cancelled() { return io_fail(IoErrorKind::Interrupted, "operation cancelled"); }
}  // namespace

AnyTlsStream::AnyTlsStream(std::shared_ptr<detail::FrameSender> sender, std::shared_ptr<detail::DataChannel> data,
                           std::shared_ptr<detail::SessionState> session, std::uint32_t stream_id)
    : sender_(std::move(sender)), data_(std::move(data)), session_(std::move(session)), stream_id_(stream_id) {}

AnyTlsStream::~AnyTlsStream() {
  if (!closed_) {
    closed_ = true;
    Bytes fin = encode_frame(AnyTlsCommand::Fin, stream_id_);
    sender_->channel->try_send(fin);  // dropped when the queue is full or gone
  }
  data_->close();
}

std::size_t AnyTlsStream::copy_out(MutableByteView buf) {
  const std::size_t n = std::min(buf.size(), chunk_.size() - chunk_pos_);
  std::memcpy(buf.data(), chunk_.data() + chunk_pos_, n);
  chunk_pos_ += n;
  if (chunk_pos_ == chunk_.size()) {
    session_->give_back(std::exchange(chunk_, Bytes()));
    chunk_pos_ = 0;
  }
  return n;
}

void AnyTlsStream::take(detail::DataItem item) {
  if (auto* error = std::get_if<IoError>(&item)) {
    read_error_ = std::move(*error);
    return;
  }
  auto& bytes = std::get<Bytes>(item);
  if (bytes.empty()) {
    read_eof_ = true;
    return;
  }
  chunk_ = std::move(bytes);
  chunk_pos_ = 0;
}

void AnyTlsStream::queue_closed() {
  if (session_->closed()) {
    read_error_ = IoError(IoErrorKind::ConnectionAborted, fmt::format("anytls session closed: {}", session_->reason()));
  } else {
    read_eof_ = true;
  }
}

std::optional<IoResult<std::size_t>> AnyTlsStream::buffered_result(MutableByteView buf) {
  if (chunk_pos_ < chunk_.size()) return copy_out(buf);
  if (read_eof_) return std::size_t{0};
  if (read_error_) return std::unexpected(*read_error_);
  return std::nullopt;
}

asio::awaitable<IoResult<std::size_t>> AnyTlsStream::read(MutableByteView buf) {
  auto ready = buffered_result(buf);
  if (!ready) {
    auto item = co_await data_->receive();
    if (!item && !data_->is_closed()) {
      ready = cancelled();
    } else {
      if (item) {
        take(std::move(*item));
      } else {
        queue_closed();
      }
      ready = buffered_result(buf);
    }
  }
  co_return std::move(*ready);
}

asio::awaitable<IoResult<void>> AnyTlsStream::wait_readable() {
  IoResult<void> out;
  if (chunk_pos_ < chunk_.size() || read_eof_ || read_error_) co_return out;
  auto item = co_await data_->receive();
  if (item) {
    take(std::move(*item));
  } else if (data_->is_closed()) {
    queue_closed();
  } else {
    out = cancelled();
  }
  co_return out;
}

IoResult<std::size_t> AnyTlsStream::try_read(MutableByteView buf) {
  if (auto r = buffered_result(buf)) return std::move(*r);
  if (auto item = data_->try_receive()) {
    take(std::move(*item));
  } else if (data_->is_closed()) {
    queue_closed();
  } else {
    return io_fail(IoErrorKind::WouldBlock);
  }
  return *buffered_result(buf);
}

asio::awaitable<IoResult<std::size_t>> AnyTlsStream::write(ByteView data) {
  if (closed_ || shutdown_started_) co_return io_fail(IoErrorKind::BrokenPipe, "anytls stream already closed");
  if (session_->closed()) {
    closed_ = true;
    co_return io_fail(IoErrorKind::BrokenPipe, "anytls session already closed");
  }
  const std::size_t n = std::min(data.size(), kMaxFramePayload);
  const bool queued = co_await sender_->channel->send(encode_frame(AnyTlsCommand::Psh, stream_id_, data.first(n)));
  IoResult<std::size_t> out = n;
  if (!queued) {
    if (!sender_->channel->is_closed()) {
      out = cancelled();
    } else if (session_->closed()) {
      closed_ = true;
      out = io_fail(IoErrorKind::BrokenPipe, "anytls session already closed");
    } else {
      out = io_fail(IoErrorKind::BrokenPipe, "anytls writer closed");
    }
  }
  co_return out;
}

asio::awaitable<IoResult<void>> AnyTlsStream::flush() { co_return IoResult<void>(); }

asio::awaitable<IoResult<void>> AnyTlsStream::shutdown() {
  if (closed_) co_return IoResult<void>();
  if (session_->closed()) {
    closed_ = true;
    co_return IoResult<void>();
  }
  shutdown_started_ = true;
  const bool queued = co_await sender_->channel->send(encode_frame(AnyTlsCommand::Fin, stream_id_));
  IoResult<void> out;
  if (!queued && !sender_->channel->is_closed()) {
    out = cancelled();
  } else {
    closed_ = true;
    if (!queued && !session_->closed()) out = io_fail(IoErrorKind::BrokenPipe, "anytls writer closed");
  }
  co_return out;
}

}  // namespace quorb::protocol::anytls
