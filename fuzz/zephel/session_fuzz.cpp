// Frames from the server reaching an active session: window updates, pings,
// GoAway and stream frames, with the session's own writes drained in between
// in slices of odd sizes. Frames with flag bit 0 set are tagged again under
// the session key so that they get past authentication.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/zephel/session.h"

using namespace quorb;
using namespace quorb::protocol::zephel;

namespace {

// Byte i is 0x11 * i kept to 8 bits: i = 16 gives 0x110, stored as 0x10.
ZephelKey session_key() {
  ZephelKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x11 * i);
  return k;
}

// Hands out queued bytes in slices no larger than max_slice, advancing by at most `step` each
// time. When next_slice comes back empty, both scheduler counts must be 0, meaning every queued
// byte was handed out.
void drain(ZephelSession& s, std::size_t step) {
  while (true) {
    ByteView slice = s.next_slice();
    if (slice.empty()) break;
    if (slice.size() > s.limits().max_slice) std::abort();
    if (!s.advance(std::min(step, slice.size()))) std::abort();
  }
  if (s.scheduler().session_buffered() != 0 || s.scheduler().control_buffered() != 0) std::abort();
}

// Received data is charged to flow control. Any update whose increment is not 0xffffffff must
// leave its window's receive back at initial_receive before the updates are queued.
void handle(ZephelSession& s, const ZephelFrame& f) {
  if (f.message_type == ZephelMessageType::StreamData) {
    auto d = decode_stream_data_body(f.body);
    if (!d) return;
    auto updates = s.flow.on_data_received(d->stream_id, d->data.size());
    if (!updates) return;
    for (const auto& u : *updates) {
      const ZephelWindow* w = u.stream_id == 0 ? &s.flow.session() : s.flow.stream(u.stream_id);
      if (u.increment != 0xffffffffu && w->receive != w->initial_receive) std::abort();
    }
    if (!updates->empty()) (void)s.queue_window_updates(*updates);
  } else if (f.message_type == ZephelMessageType::StreamFin) {
    auto id = decode_u64_body(f.body);
    if (!id) return;
    auto it = s.streams.find(*id);
    if (it == s.streams.end()) return;
    auto next = on_remote_fin(it->second.state, *id);
    if (!next) return;
    if (*next == ZephelStreamState::Closed) {
      s.streams.erase(it);
      s.flow.remove_stream(*id);
    } else {
      it->second.state = *next;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZephelSessionId id{};
  ZephelSessionLimits limits;
  // A small slice limit, which drain checks against each slice.
  limits.max_slice = 100;
  ZephelSession s(1, id, limits);
  // The session must activate, or nothing below applies.
  if (!s.activate(session_key(), 65536, 65536)) std::abort();
  // Streams 1 and 3 begin in different states and with different windows, giving the frame
  // handlers two different starting points.
  s.flow.open_stream(1, 262144, 262144);
  s.streams[1] = {ZephelStreamState::Open, ZephelStreamKind::Tcp};
  s.flow.open_stream(3, 1000, 1000);
  s.streams[3] = {ZephelStreamState::HalfClosedLocal, ZephelStreamKind::Tcp};
  // New stream ids start past the two opened ones.
  s.next_stream_id = 5;

  ZephelRecvBuffer buf(64);
  // The whole input is appended once, so no further bytes arrive later.
  buf.append({data, size});
  const std::uint8_t payload[300] = {};
  // Runs until a GoAway closes the session or the buffer yields no frame.
  while (s.state == ZephelSessionState::Active) {
    auto r = zephel_decode_frame(buf);
    // An error or an incomplete frame ends the run, since the buffer never grows.
    if (!r || !*r) break;
    ZephelFrame f = std::move(**r);
    // Frames with bit 0 set are sealed again under the session's auth key and decoded back. The
    // result is dereferenced directly because the encoder's own output is a whole frame.
    if (f.flags & 1) {
      auto enc = zephel_encode_frame(f, f.body, s.auth_key->span());
      if (!enc) std::abort();
      ZephelRecvBuffer again;
      again.append(enc->bytes);
      f = std::move(**zephel_decode_frame(again));
    }
    auto in = s.process_inbound_frame(std::move(f));
    if (in) {
      if (const auto* frame = std::get_if<ZephelFrame>(&*in)) handle(s, *frame);
      // A GoAway from the server closes the state, which ends the loop.
      if (std::holds_alternative<ZephelInboundGoAway>(*in)) s.state = ZephelSessionState::Closed;
    }
    // The session writes between frames: data where the windows allow it.
    (void)s.queue_stream_data(1, {payload, size % sizeof payload});
    // Steps from 1 to 37, so slices are taken in uneven pieces.
    drain(s, size % 37 + 1);
  }
  // A session still active sends its own GoAway, and the final drain must then empty every buffer.
  if (s.state == ZephelSessionState::Active) (void)s.go_away();
  drain(s, 7);
  return 0;
}
