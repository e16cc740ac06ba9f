#pragma once
// VlessVisionStream: XTLS Vision over the VLESS stream. The first bytes of
// both directions travel in padded frames; once the inner TLS handshake is
// over the framing ends, and over a REALITY record stream a direction that
// ended with command 2 bypasses the outer TLS layer.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "protocol/vless/vision_codec.h"

namespace quorb::tls {
class RealityRecordStream;
}

namespace quorb::protocol::vless {

class VlessVisionStream final : public net::ProxyStream {
 public:
  // inner is the VLESS stream (lazy request or response reader); reality is
  // the REALITY record stream at its bottom, or null when there is none.
  VlessVisionStream(net::ProxyStreamPtr inner, tls::RealityRecordStream* reality, const VisionUserId& user_id)
      : inner_(std::move(inner)), reality_(reality), codec_(user_id) {}

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  // A write cancelled while its frame was going out stays pending, as
  // ProxyStream::write says.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Sends an end frame while padding is on, then shuts inner down.
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;

  const VisionCodec& codec() const { return codec_; }

 private:
  // Writes the rest of the pending frame; write mutex held.
  boost::asio::awaitable<IoResult<void>> send_pending();
  // Before the first read: the padding-only frame with the user id.
  boost::asio::awaitable<IoResult<void>> send_user_id();
  std::size_t take_output(MutableByteView buf);
  // Unframes n bytes of read_buf_.
  void unframe(std::size_t n);

  net::ProxyStreamPtr inner_;
  tls::RealityRecordStream* reality_;
  VisionCodec codec_;
  AsyncMutex write_mutex_;  // one writer of inner: the write side and a read's first frame
  std::optional<std::size_t> accepted_pending_;
  net::PendingUnit unit_;
  Bytes pending_frame_;
  std::size_t pending_written_ = 0;
  Bytes read_buf_;  // while framed
  Bytes output_;
  std::size_t output_off_ = 0;
  bool read_eof_ = false;  // seen by wait_readable, reported by try_read
  std::optional<IoError> read_error_;
};

// The REALITY Vision sequence after its handshake: sends and flushes the VLESS
// request on the record stream, then the Vision stream for the user id over
// it (an id that failed to parse fails after the flush).
boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> start_reality_vision(
    std::unique_ptr<tls::RealityRecordStream> reality, Bytes request, net::ConnectorResult<VisionUserId> id);

}  // namespace quorb::protocol::vless
