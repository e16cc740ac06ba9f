/*
 * Wraps the VLESS stream so that the first bytes of each direction travel in Vision frames built
 * and parsed by codec_. Writes turn caller data into one frame in pending_frame_ and send it under
 * write_mutex_; after a frame leaves, frame_sent may switch the REALITY layer's writes to direct.
 * Before any blocking read, send_user_id sends the padding-only frame carrying the user id. Framed
 * reads pull chunks into read_buf_, unframe them into output_, and take_output serves them. Once
 * the codec reports raw, reads go straight to inner_. wait_readable stores an end or an error for
 * the next read or try_read.
 */
#include "protocol/vless/vision_stream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "protocol/vless/vless_stream.h"
#include "tls/reality_stream.h"

namespace quorb::protocol::vless {

namespace asio = boost::asio;

asio::awaitable<IoResult<void>> VlessVisionStream::send_pending() {
  // Loops over partial writes. A zero-byte write is turned into an error rather than retried
  // forever.
  while (pending_written_ < pending_frame_.size()) {
    auto n = co_await inner_->write(ByteView(pending_frame_).subspan(pending_written_));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "vless vision stream write returned zero");
    pending_written_ += *n;
  }
  // The frame is reported sent only after every byte is written, so the codec's switch to direct
  // takes effect only once the whole frame is on the wire.
  Bytes().swap(pending_frame_);
  pending_written_ = 0;
  // frame_sent is called even without REALITY so the codec's padding state still advances; only
  // the record stream's write path is switched.
  if (codec_.frame_sent() && reality_) reality_->set_write_direct();
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> VlessVisionStream::write(ByteView data) {
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "vless vision write cancelled");
  // A write cancelled after its frame was built must be retried with the same data; any other data
  // is refused, because those bytes already count as sent.
  if (accepted_pending_ && !unit_.repeated_by(data)) co_return std::unexpected(net::pending_unit_mismatch());
  // Finishes any leftover frame first, whether from an interrupted write or the user id frame of
  // send_user_id.
  if (auto sent = co_await send_pending(); !sent) co_return std::unexpected(sent.error());
  if (accepted_pending_) {
    unit_.clear();
    // The retry reports the count the interrupted write took, without framing the data again.
    co_return *std::exchange(accepted_pending_, std::nullopt);
  }
  if (data.empty()) co_return 0;
  // With padding off, data passes to inner unframed.
  if (!codec_.padding_on()) co_return co_await inner_->write(data);
  auto frame = codec_.frame_write(data);
  pending_frame_ = std::move(frame.frame);
  pending_written_ = 0;
  // Until the frame is out the bytes count as taken: a write that fails here
  // (a cancel included) is finished by the next one.
  accepted_pending_ = frame.taken;
  auto sent = co_await send_pending();
  if (!sent) {
    // Keeps the taken prefix so unit_.repeated_by can check the caller's retry.
    unit_.keep(data.first(frame.taken));
    co_return std::unexpected(sent.error());
  }
  accepted_pending_.reset();
  co_return frame.taken;
}

asio::awaitable<IoResult<void>> VlessVisionStream::flush() {
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "vless vision flush cancelled");
  if (auto sent = co_await send_pending(); !sent) co_return std::unexpected(sent.error());
  // Once the pending frame is out, a later write starts fresh instead of replaying the accepted
  // count.
  accepted_pending_.reset();
  unit_.clear();
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> VlessVisionStream::shutdown() {
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "vless vision shutdown cancelled");
  if (auto sent = co_await send_pending(); !sent) co_return std::unexpected(sent.error());
  accepted_pending_.reset();
  unit_.clear();
  // The end frame is sent only while padding is on and no ending frame was built yet; otherwise
  // shutdown goes straight to inner.
  if (auto end = codec_.frame_shutdown()) {
    pending_frame_ = std::move(*end);
    pending_written_ = 0;
    if (auto sent = co_await send_pending(); !sent) co_return std::unexpected(sent.error());
  }
  co_return co_await inner_->shutdown();
}

asio::awaitable<IoResult<void>> VlessVisionStream::send_user_id() {
  // An unlocked fast check. It is repeated under the lock because a write running meanwhile may
  // already have built the frame that clears the pending id.
  if (!codec_.user_id_pending()) co_return IoResult<void>{};
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "vless vision read cancelled");
  // A frame still pending from a write is sent as it is instead of a new id frame.
  if (codec_.user_id_pending() && pending_frame_.empty()) pending_frame_ = codec_.frame_user_id();
  if (auto sent = co_await send_pending(); !sent) co_return std::unexpected(sent.error());
  // Flushes so the id frame reaches the peer before the read waits for data.
  co_return co_await inner_->flush();
}

std::size_t VlessVisionStream::take_output(MutableByteView buf) {
  std::size_t n = std::min(buf.size(), output_.size() - output_off_);
  if (n == 0) return 0;
  std::memcpy(buf.data(), output_.data() + output_off_, n);
  output_off_ += n;
  // Resets the buffer once it is drained, so output_ does not keep growing across frames.
  if (output_off_ == output_.size()) {
    output_.clear();
    output_off_ = 0;
  }
  return n;
}

void VlessVisionStream::unframe(std::size_t n) {
  auto result = codec_.unframe(ByteView(read_buf_).first(n), output_);
  if (result.read_direct && reality_) reality_->set_read_direct();
  if (result.unknown_command) {
    proxy_stream_logger()->warn("VLESS Vision received unknown padding command {}; switching to raw read mode",
                                *result.unknown_command);
  }
  // After the switch to raw, the framed read buffer is freed; bytes that followed the last frame
  // were already appended to output_ by the codec.
  if (codec_.read_raw()) Bytes().swap(read_buf_);
}

asio::awaitable<IoResult<std::size_t>> VlessVisionStream::read(MutableByteView buf) {
  // An empty buffer returns 0 without sending the user id.
  if (buf.empty()) co_return 0;
  if (auto sent = co_await send_user_id(); !sent) co_return std::unexpected(sent.error());
  for (;;) {
    if (std::size_t n = take_output(buf)) co_return n;
    if (read_error_) co_return std::unexpected(*std::exchange(read_error_, std::nullopt));
    if (read_eof_) co_return 0;
    // In raw mode the caller's buffer is handed to inner, with no copy through read_buf_.
    if (codec_.read_raw()) co_return co_await inner_->read(buf);
    read_buf_.resize(vision::kReadChunk);
    auto n = co_await inner_->read(read_buf_);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return 0;
    unframe(*n);
  }
}

asio::awaitable<IoResult<void>> VlessVisionStream::wait_readable() {
  if (auto sent = co_await send_user_id(); !sent) co_return std::unexpected(sent.error());
  for (;;) {
    // Ready when output is buffered or a stored end or error waits to be reported.
    if (output_off_ < output_.size() || read_eof_ || read_error_) co_return IoResult<void>{};
    auto ready = co_await inner_->wait_readable();
    if (!ready) co_return ready;
    if (codec_.read_raw()) co_return IoResult<void>{};
    read_buf_.resize(vision::kReadChunk);
    auto n = inner_->try_read(read_buf_);
    // Data that unframes to nothing, or a spurious wakeup, just waits again.
    if (net::would_block(n)) continue;
    if (!n) read_error_ = n.error();
    else if (*n == 0) read_eof_ = true;
    else unframe(*n);
  }
}

IoResult<std::size_t> VlessVisionStream::try_read(MutableByteView buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (std::size_t n = take_output(buf)) return n;
    if (read_error_) return std::unexpected(*std::exchange(read_error_, std::nullopt));
    if (read_eof_) return 0;
    if (codec_.read_raw()) return inner_->try_read(buf);
    // try_read cannot await the id frame, so it reports WouldBlock until read or wait_readable has
    // sent it.
    if (codec_.user_id_pending()) return io_fail(IoErrorKind::WouldBlock);
    read_buf_.resize(vision::kReadChunk);
    auto n = inner_->try_read(read_buf_);
    // Errors, would-block and end of stream from inner are returned as they are.
    if (!n || *n == 0) return n;
    unframe(*n);
  }
}

asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> start_reality_vision(
    std::unique_ptr<tls::RealityRecordStream> reality, Bytes request, net::ConnectorResult<VisionUserId> id) {
  // The REALITY record stream, which Vision passes records through.
  tls::RealityRecordStream* record_layer = reality.get();
  if (auto sent = co_await net::write_all(*reality, request); !sent) {
    co_return std::unexpected(net::ConnectorError::handshake(
        fmt::format("failed to send VLESS REALITY Vision handshake: {}", sent.error().to_string())));
  }
  if (auto flushed = co_await reality->flush(); !flushed) {
    co_return std::unexpected(net::ConnectorError::handshake(
        fmt::format("failed to flush VLESS REALITY Vision handshake: {}", flushed.error().to_string())));
  }
  // A failed id is reported only after the request was sent and flushed.
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto response = std::make_unique<VlessResponseStream>(net::ProxyStreamPtr(std::move(reality)));
  co_return net::ProxyStreamPtr(std::make_unique<VlessVisionStream>(std::move(response), record_layer, *id));
}

}  // namespace quorb::protocol::vless
