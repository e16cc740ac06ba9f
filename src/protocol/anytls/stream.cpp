/*
 * Gives one AnyTLS stream reads from its inbox and writes as Psh frames on the session's writer
 * channel. refill moves all chunks queued in the inbox into a local batch at once. copy_out serves
 * reads from that batch and returns each emptied chunk to the session for the reader to reuse.
 * buffered_result turns the batch, or the end state that refill recorded, into a read's outcome;
 * read, wait_readable and try_read all build on it. The destructor queues a Fin only when the
 * stream was not already closed, then unregisters the stream.
 */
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

AnyTlsStream::AnyTlsStream(std::shared_ptr<detail::FrameSender> sender, std::shared_ptr<detail::Inbox> inbox,
                           std::shared_ptr<detail::SessionState> session, std::uint32_t stream_id)
    : sender_(std::move(sender)), inbox_(std::move(inbox)), session_(std::move(session)), stream_id_(stream_id) {}

AnyTlsStream::~AnyTlsStream() {
  if (!closed_) {
    closed_ = true;
    Bytes fin = encode_frame(AnyTlsCommand::Fin, stream_id_);
    sender_->channel->try_send(fin);  // dropped when the queue is full or gone
  }
  // Unregisters the stream, so that the reader drops any data that still arrives for this id.
  inbox_->detach();
  (void)session_->remove(stream_id_);
}

std::size_t AnyTlsStream::copy_out(MutableByteView buf) {
  std::size_t done = 0;
  while (done < buf.size() && chunk_index_ < chunks_.size()) {
    Bytes& chunk = chunks_[chunk_index_];
    // For example, a 100-byte buf with a 60-byte chunk at position 0 copies 60 bytes, gives the
    // chunk back, and then takes 40 bytes from the next chunk.
    const std::size_t n = std::min(buf.size() - done, chunk.size() - chunk_pos_);
    std::memcpy(buf.data() + done, chunk.data() + chunk_pos_, n);
    done += n;
    chunk_pos_ += n;
    if (chunk_pos_ == chunk.size()) {
      session_->give_back(std::exchange(chunk, Bytes()));
      ++chunk_index_;
      chunk_pos_ = 0;
    }
  }
  return done;
}

bool AnyTlsStream::refill() {
  chunks_.clear();
  chunk_index_ = 0;
  chunk_pos_ = 0;
  // The end state is kept only when no data came, so data queued before an end is read first.
  const auto end = inbox_->take(chunks_, read_error_);
  if (!chunks_.empty()) return true;
  end_ = end;
  // true means the caller has data or an end to report and should not wait.
  return end != detail::InboxEnd::None;
}

std::optional<IoResult<std::size_t>> AnyTlsStream::buffered_result(MutableByteView buf) {
  // Buffered data is served before any end state.
  if (chunk_index_ < chunks_.size()) return copy_out(buf);
  switch (end_) {
    case detail::InboxEnd::None:
      return std::nullopt;
    case detail::InboxEnd::Eof:
      return std::size_t{0};
    case detail::InboxEnd::Error:
      return std::unexpected(*read_error_);
    case detail::InboxEnd::Closed:
      return io_fail(IoErrorKind::ConnectionAborted, fmt::format("anytls session closed: {}", session_->reason()));
  }
  return std::nullopt;
}

asio::awaitable<IoResult<std::size_t>> AnyTlsStream::read(MutableByteView buf) {
  auto ready = buffered_result(buf);
  // A wake that brings nothing loops back to refill and waits again.
  while (!ready) {
    if (!refill()) {
      const bool woken = co_await inbox_->wait_data();
      if (!woken) {
        ready = cancelled();
        break;
      }
    }
    ready = buffered_result(buf);
  }
  co_return std::move(*ready);
}

asio::awaitable<IoResult<void>> AnyTlsStream::wait_readable() {
  IoResult<void> out;
  // Returns once data or an end is available, without consuming any of it.
  while (chunk_index_ >= chunks_.size() && end_ == detail::InboxEnd::None && !refill()) {
    const bool woken = co_await inbox_->wait_data();
    if (!woken) {
      out = cancelled();
      break;
    }
  }
  co_return out;
}

IoResult<std::size_t> AnyTlsStream::try_read(MutableByteView buf) {
  if (auto r = buffered_result(buf)) return std::move(*r);
  // Nothing is buffered and nothing has ended, so the caller should wait on wait_readable.
  if (!refill()) return io_fail(IoErrorKind::WouldBlock);
  return *buffered_result(buf);
}

asio::awaitable<IoResult<std::size_t>> AnyTlsStream::write(ByteView data) {
  if (closed_ || shutdown_started_) co_return io_fail(IoErrorKind::BrokenPipe, "anytls stream already closed");
  if (session_->closed()) {
    closed_ = true;
    co_return io_fail(IoErrorKind::BrokenPipe, "anytls session already closed");
  }
  // Sends at most kMaxFramePayload bytes per call and reports how many were sent; the caller loops
  // for the rest.
  const std::size_t n = std::min(data.size(), kMaxFramePayload);
  const bool queued = co_await sender_->channel->send(encode_frame(AnyTlsCommand::Psh, stream_id_, data.first(n)));
  IoResult<std::size_t> out = n;
  if (!queued) {
    // An open channel that still refused the frame means the wait itself was cancelled.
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

// Nothing to do, because the writer task flushes after every frame.
asio::awaitable<IoResult<void>> AnyTlsStream::flush() { co_return IoResult<void>(); }

asio::awaitable<IoResult<void>> AnyTlsStream::shutdown() {
  // Repeated calls succeed without sending a second Fin.
  if (closed_) co_return IoResult<void>();
  if (session_->closed()) {
    closed_ = true;
    co_return IoResult<void>();
  }
  // Blocks writes while the Fin waits for queue room.
  shutdown_started_ = true;
  const bool queued = co_await sender_->channel->send(encode_frame(AnyTlsCommand::Fin, stream_id_));
  IoResult<void> out;
  // A cancelled wait leaves the stream open, so shutdown can be retried.
  if (!queued && !sender_->channel->is_closed()) {
    out = cancelled();
  } else {
    closed_ = true;
    if (!queued && !session_->closed()) out = io_fail(IoErrorKind::BrokenPipe, "anytls writer closed");
  }
  co_return out;
}

}  // namespace quorb::protocol::anytls
