/*
 * Moves the bytes of one CoilPath flow between a local connection and an HTTP/2 exchange.
 * coilpath_uplink reads the local side and sends each read as a StreamData frame through
 * send_live_request_frame, finishing with CloseStream. coilpath_downlink reassembles frames from
 * response body chunks and passes each to handle_frame. handle_frame writes the flow's stream data
 * to the local side and ends the flow on CloseStream or GoAway. The two tasks share the local
 * connection but work in opposite directions.
 */
#include "connector/coilpath/live.h"

#include <fmt/format.h>

#include "protocol/coilpath/messages.h"

namespace quorb::connector::coilpath {
namespace {

using pc::CoilPathError;
using pc::CoilPathErrorCode;
using pc::CoilPathFrameType;
using pc::CoilPathIngressError;

// The largest local read, which becomes one StreamData frame.
constexpr std::size_t kUplinkRead = 16384;

pc::IngressResult<void> protocol_error(CoilPathError e) { return fail(CoilPathIngressError::protocol(e)); }
pc::IngressResult<void> bridge_error(std::string text) { return fail(CoilPathIngressError::bridge(std::move(text))); }

// A code that is not a known error code is shown as unknown_ followed by the number, for example
// unknown_77.
std::string close_code_text(std::uint16_t code) {
  if (auto known = pc::error_code_from_value(code)) return std::string(pc::error_code_label(*known));
  return fmt::format("unknown_{}", code);
}

// What the downlink does with one frame; ended is set when the flow is over.
boost::asio::awaitable<pc::IngressResult<void>> handle_frame(const pc::CoilPathFrame& frame, CoilPathDownlink& st,
                                                             bool& ended) {
  switch (frame.frame_type) {
    case CoilPathFrameType::ServerHello: {
      // The server hello is only decoded, so a malformed one fails the flow; its contents are not
      // used.
      auto hello = pc::decode_server_hello_frame(frame);
      if (!hello) co_return protocol_error(hello.error());
      break;
    }
    case CoilPathFrameType::StreamData: {
      auto msg = pc::parse_stream_data(frame.payload_view());
      if (!msg) co_return protocol_error({"stream data payload decoding failed", CoilPathErrorCode::MalformedFrame});
      // Stream data for another flow is ignored.
      if (msg->flow_id != st.flow_id) break;
      auto written = co_await net::write_all(*st.local, msg->payload);
      // The local side is flushed after each frame, so data reaches it without waiting for more.
      if (written) written = co_await st.local->flush();
      if (!written) co_return bridge_error(fmt::format("write local TCP: {}", written.error().to_string()));
      break;
    }
    case CoilPathFrameType::CloseStream: {
      auto msg = pc::parse_close_stream(frame.payload_view());
      if (!msg) co_return protocol_error({"close stream payload decoding failed", CoilPathErrorCode::MalformedFrame});
      // The local side is shut down before the code is checked, so a nonzero close still ends the
      // local connection and is then reported as an error.
      co_await st.local->shutdown();
      ended = true;
      if (msg->code != 0) co_return bridge_error(fmt::format("server close stream: {}", close_code_text(msg->code)));
      break;
    }
    case CoilPathFrameType::GoAway: {
      auto msg = pc::decode_goaway_frame(frame);
      if (!msg) co_return protocol_error(msg.error());
      co_await st.local->shutdown();
      ended = true;
      co_return bridge_error(fmt::format("server goaway: {}", pc::error_code_label(msg->error_code)));
    }
    // Other frame types are skipped.
    default:
      break;
  }
  co_return pc::IngressResult<void>{};
}

}  // namespace

boost::asio::awaitable<pc::IngressResult<void>> send_live_request_frame(pc::CoilPathFrame frame,
                                                                        transport::H2SendStream& send,
                                                                        bool end_stream) {
  auto bytes = pc::coilpath_encode_frame_bytes(frame, pc::COILPATH_MAX_PAYLOAD_LEN);
  if (!bytes) co_return protocol_error(bytes.error());
  auto queued = co_await send.send_data(std::move(*bytes), end_stream);
  if (!queued) co_return bridge_error("send live request body frame");
  co_return pc::IngressResult<void>{};
}

boost::asio::awaitable<pc::IngressResult<void>> coilpath_uplink(CoilPathUplink st) {
  Bytes buf;  // held only while bytes keep coming
  for (;;) {
    // The buffer is allocated only once the socket is readable and freed on would-block, so an
    // idle flow holds no 16 KiB buffer.
    if (buf.empty()) {
      auto ready = co_await st.local->wait_readable();
      if (!ready) co_return bridge_error(fmt::format("read local TCP: {}", ready.error().to_string()));
      buf.resize(kUplinkRead);
    }
    auto n = st.local->try_read(buf);
    if (net::would_block(n)) {
      Bytes().swap(buf);
      continue;
    }
    if (!n) co_return bridge_error(fmt::format("read local TCP: {}", n.error().to_string()));
    // A zero-byte read is the end of local input and leads to the CloseStream below.
    if (*n == 0) break;
    auto frame = pc::CoilPathFrame::make(CoilPathFrameType::StreamData, st.flow_id, st.seq,
                                         pc::stream_data_json(st.flow_id, st.seq, ByteView(buf).first(*n)));
    if (!frame) co_return protocol_error(frame.error());
    // The sequence stops at UINT64_MAX instead of wrapping to zero.
    if (st.seq != UINT64_MAX) ++st.seq;
    auto sent = co_await send_live_request_frame(std::move(*frame), *st.send);
    if (!sent) co_return sent;
  }
  // CloseStream takes the sequence after the last data frame, for example 5 after data frames 2, 3
  // and 4.
  auto close = pc::CoilPathFrame::make(CoilPathFrameType::CloseStream, st.flow_id, st.seq,
                                       pc::close_stream_json({st.flow_id, 0}));
  if (!close) co_return protocol_error(close.error());
  co_return co_await send_live_request_frame(std::move(*close), *st.send, true);
}

boost::asio::awaitable<pc::IngressResult<void>> coilpath_downlink(CoilPathDownlink st) {
  Bytes pending;  // an incomplete frame, then the newest chunk
  for (;;) {
    auto chunk = co_await st.body.data();
    if (!chunk) co_return fail(CoilPathIngressError::http2(chunk.error().to_string()));
    // At the end of the response body, leftover bytes mean a cut-off frame. Otherwise the local
    // side is shut down and the flow ends normally.
    if (!*chunk) {
      if (!pending.empty()) co_return protocol_error({"trailing partial frame", CoilPathErrorCode::MalformedFrame});
      co_await st.local->shutdown();
      co_return pc::IngressResult<void>{};
    }
    const std::size_t chunk_len = (*chunk)->size();
    // When nothing is pending, the chunk is moved in rather than copied.
    if (pending.empty()) {
      pending = std::move(**chunk);
    } else {
      put_bytes(pending, **chunk);
    }
    std::vector<pc::CoilPathFrame> frames;
    std::size_t off = 0;
    while (pending.size() - off >= pc::COILPATH_FRAME_HEADER_LEN) {
      // Reads the big-endian payload length stored 18 bytes into the header. A length over the
      // limit fails before waiting for the rest of the frame.
      const std::uint32_t n = load_be32(pending.data() + off + 18);
      if (n > pc::COILPATH_MAX_PAYLOAD_LEN) {
        co_return protocol_error({"frame payload too large", CoilPathErrorCode::FrameTooLarge});
      }
      const std::size_t total = pc::COILPATH_FRAME_HEADER_LEN + n;
      // An incomplete frame stays pending until more chunks arrive.
      if (pending.size() - off < total) break;
      auto frame = pc::coilpath_decode_frame(ByteView(pending).subspan(off, total), pc::COILPATH_MAX_PAYLOAD_LEN);
      if (!frame) co_return protocol_error(frame.error());
      frames.push_back(std::move(*frame));
      off += total;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
    if (pending.empty()) Bytes().swap(pending);
    for (const auto& f : frames) {
      bool ended = false;
      auto r = co_await handle_frame(f, st, ended);
      if (!r || ended) co_return r;
    }
    // Window capacity is released only after the chunk's frames are handled, so a slow local
    // writer slows the node; an early return releases nothing.
    st.body.release_capacity(chunk_len);
  }
}

}  // namespace quorb::connector::coilpath
