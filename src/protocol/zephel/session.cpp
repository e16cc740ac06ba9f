/*
 * Implements the client side of a Zephel session: names of session and stream states, the fin
 * transitions, per-stream and session-wide flow-control windows, and the outbound path where
 * frames are checked, numbered, sealed under the session key and queued on the write scheduler.
 * Each queueing method runs the checks that can refuse a frame (session state, windows, key,
 * lengths, scheduler limits) before it takes a sequence number from new_frame or charges a window,
 * so a refusal by those checks leaves the sequence and windows untouched. Received frames pass
 * process_inbound_frame first, which verifies the tag, applies window updates, and answers Ping,
 * Pong and GoAway itself; every other frame is handed back to the caller.
 */
#include "protocol/zephel/session.h"

#include <algorithm>
#include <limits>

namespace quorb::protocol::zephel {

namespace {

// Bounds for the saturating window arithmetic below; windows are signed, so the result is pinned
// at these values instead of overflowing.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Adds an unsigned increment to a signed window and returns the largest i64 when the sum would
// pass it. For example, a = kI64Max - 10 and b = 20 gives 20 > 10, so the result is kI64Max.
std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
  return b > static_cast<std::uint64_t>(kI64Max - a) ? kI64Max : a + static_cast<std::int64_t>(b);
}

// Subtracts an unsigned count and stops at the smallest i64. For a = -5, room is 2^63 - 5, so any
// larger b yields kI64Min; smaller b is subtracted in unsigned arithmetic and converted back.
std::int64_t saturating_sub(std::int64_t a, std::uint64_t b) {
  // a - kI64Min is the room below a, computed in unsigned arithmetic.
  const std::uint64_t room = static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(kI64Min);
  return b > room ? kI64Min : static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - b);
}

// The receive side of one window entry after n bytes: an update when the
// window fell below half its initial value.
std::optional<std::uint32_t> receive_into(ZephelWindow& w, std::uint64_t n) {
  // A receive window may go below zero here; data beyond the window is counted, not refused.
  w.receive = saturating_sub(w.receive, n);
  // An update is due only below half the initial value. With initial_receive 262144 the threshold
  // is 131072: a window of 131072 gives no update, and 131071 gives one.
  if (w.receive >= static_cast<std::int64_t>(w.initial_receive / 2)) return std::nullopt;
  // initial - receive in unsigned arithmetic: it can exceed the largest i64.
  const std::uint64_t missing = std::uint64_t{w.initial_receive} - static_cast<std::uint64_t>(w.receive);
  // An increment is a u32, so a window far below zero is raised only by the largest u32 and stays
  // short of its initial value until later updates.
  const std::uint32_t increment =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(missing, std::numeric_limits<std::uint32_t>::max()));
  // The increment is also added locally, so the peer's view and this window agree once the update
  // is sent.
  w.receive += increment;  // the initial value, unless the increment was clamped
  return increment;
}

}  // namespace

// Names used in logs and error texts; the return after the switch covers values outside the
// enumerators.
std::string_view zephel_session_state_name(ZephelSessionState state) {
  switch (state) {
    case ZephelSessionState::Authenticating: return "Authenticating";
    case ZephelSessionState::Active: return "Active";
    case ZephelSessionState::Resuming: return "Resuming";
    case ZephelSessionState::Draining: return "Draining";
    case ZephelSessionState::Rejected: return "Rejected";
    case ZephelSessionState::Closed: return "Closed";
  }
  return "Closed";
}

ZephelResult<void> ensure_active(ZephelSessionState state) {
  if (state == ZephelSessionState::Active) return {};
  return zephel_fail(ZephelError::invalid_session_state(zephel_session_state_name(state), "Active"));
}

std::string_view zephel_stream_state_name(ZephelStreamState state) {
  switch (state) {
    case ZephelStreamState::Opening: return "Opening";
    case ZephelStreamState::Open: return "Open";
    case ZephelStreamState::HalfClosedLocal: return "HalfClosedLocal";
    case ZephelStreamState::HalfClosedRemote: return "HalfClosedRemote";
    case ZephelStreamState::Closed: return "Closed";
    case ZephelStreamState::Reset: return "Reset";
  }
  return "Reset";
}

// Any other state is refused, including Opening, Closed, Reset and a second local fin on
// HalfClosedLocal.
ZephelResult<ZephelStreamState> on_local_fin(ZephelStreamState state, std::uint64_t stream) {
  if (state == ZephelStreamState::Open) return ZephelStreamState::HalfClosedLocal;
  if (state == ZephelStreamState::HalfClosedRemote) return ZephelStreamState::Closed;
  return zephel_fail(
      ZephelError::invalid_stream_transition(stream, zephel_stream_state_name(state), "HalfClosedLocal/Closed"));
}

ZephelResult<ZephelStreamState> on_remote_fin(ZephelStreamState state, std::uint64_t stream) {
  if (state == ZephelStreamState::Open) return ZephelStreamState::HalfClosedRemote;
  if (state == ZephelStreamState::HalfClosedLocal) return ZephelStreamState::Closed;
  return zephel_fail(
      ZephelError::invalid_stream_transition(stream, zephel_stream_state_name(state), "HalfClosedRemote/Closed"));
}

// operator[] assignment replaces any earlier entry for the id; the initial values are kept for
// receive_into's half-window threshold.
void ZephelFlowControl::open_stream(std::uint64_t stream, std::uint32_t send_window, std::uint32_t receive_window) {
  streams_[stream] = ZephelWindow{send_window, receive_window, send_window, receive_window};
}

void ZephelFlowControl::set_session(std::uint32_t send_window, std::uint32_t receive_window) {
  session_ = ZephelWindow{send_window, receive_window, send_window, receive_window};
}

// Null for an unknown id; callers turn that into UnknownStream or treat it as no stream limit.
const ZephelWindow* ZephelFlowControl::stream(std::uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

ZephelWindow* ZephelFlowControl::stream(std::uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// The stream's window is charged first; an unknown stream fails before the session window is
// touched. Session updates use stream id 0.
ZephelResult<std::vector<ZephelWindowUpdate>> ZephelFlowControl::on_data_received(std::uint64_t stream,
                                                                                   std::uint64_t n) {
  ZephelWindow* w = this->stream(stream);
  if (!w) return zephel_fail(ZephelError::unknown_stream(stream));
  std::vector<ZephelWindowUpdate> updates;
  if (auto inc = receive_into(*w, n)) updates.push_back({stream, *inc});
  if (auto inc = receive_into(session_, n)) updates.push_back({0, *inc});
  return updates;
}

// Id 0 always means the session entry. The increment only adds to the send window, saturating at
// the largest i64.
ZephelResult<void> ZephelFlowControl::apply_window_update(const ZephelWindowUpdate& update) {
  ZephelWindow* w = update.stream_id == 0 ? &session_ : stream(update.stream_id);
  if (!w) return zephel_fail(ZephelError::unknown_stream(update.stream_id));
  w->send = saturating_add(w->send, update.increment);
  return {};
}

// Only v[0] is clamped, because the stream window is stored as a u32; the other values are copied
// as given.
ZephelSessionLimits ZephelSessionLimits::from_values(const std::array<std::uint64_t, 7>& v) {
  ZephelSessionLimits l;
  constexpr std::uint64_t kMaxWindow = std::numeric_limits<std::uint32_t>::max();
  l.stream_window = static_cast<std::uint32_t>(std::min(v[0], kMaxWindow));
  l.session_buffered = v[1];
  l.stream_buffered = v[2];
  l.control_buffered = v[3];
  l.stream_low_water = v[4];
  l.reserved = v[5];
  l.max_slice = v[6];
  return l;
}

// The order follows ZephelSchedulerLimits (control, session, stream, low water, slice), which
// differs from the order of the settings values.
ZephelSchedulerLimits ZephelSessionLimits::scheduler() const {
  return {control_buffered, session_buffered, stream_buffered, stream_low_water, max_slice};
}

ZephelSession::ZephelSession(std::uint32_t key_id, const ZephelSessionId& session_id, ZephelSessionLimits limits)
    : key_id(key_id), session_id(session_id), limits_(limits), scheduler_(limits.scheduler()) {}

// Refused in every state but Authenticating, so a second activate fails. The max keeps a send
// sequence that has already passed 2.
ZephelResult<void> ZephelSession::activate(const ZephelKey& key, std::uint32_t send_window,
                                           std::uint32_t receive_window) {
  if (state != ZephelSessionState::Authenticating)
    return zephel_fail(ZephelError::invalid_session_state(zephel_session_state_name(state), "Active"));
  flow.set_session(send_window, receive_window);
  state = ZephelSessionState::Active;
  auth_key = key;
  send_sequence = std::max<std::uint64_t>(send_sequence, 2);
  return {};
}

// The sequence is written big-endian into nonce bytes 4 to 11 and is consumed even if the frame is
// never sealed, which is why callers check before calling this.
ZephelFrame ZephelSession::new_frame(ZephelMessageType type, std::vector<ZephelExtension> extensions) {
  ZephelFrame f;
  f.extensions = std::move(extensions);
  f.session_id = session_id;
  f.key_id = key_id;
  store_be64(f.nonce.data() + 4, send_sequence);
  f.message_type = type;
  ++send_sequence;
  return f;
}

// Returns the frame's total encoded length. Const, so callers can probe with a stand-alone frame
// before committing to anything.
ZephelResult<std::uint64_t> ZephelSession::check_control_frame(const ZephelFrame& frame,
                                                               std::uint64_t body_len) const {
  if (!auth_key) return zephel_fail(ZephelError(ZephelError::Kind::AuthenticationFailed));
  if (frame.version != kZephelVersion) return zephel_fail(ZephelError::unsupported_version(frame.version));
  auto lengths = zephel_frame_lengths(frame.extensions, body_len);
  if (!lengths) return zephel_fail(lengths.error());
  auto room = scheduler_.check_control(lengths->total_len);
  if (!room) return zephel_fail(room.error());
  return lengths->total_len;
}

// Runs the full check again on the real frame, then encodes and queues it on the control queue,
// which the scheduler serves before stream queues.
ZephelResult<void> ZephelSession::seal_frame(const ZephelFrame& frame, ByteView body) {
  auto checked = check_control_frame(frame, body.size());
  if (!checked) return zephel_fail(checked.error());
  auto encoded = zephel_encode_frame(frame, body, *auth_key);
  if (!encoded) return zephel_fail(encoded.error());
  scheduler_.push_control(std::move(encoded->bytes));
  return {};
}

// The probe is a default frame carrying only the extensions, so the lengths include them. The
// extensions are then moved on into the real frame.
ZephelResult<void> ZephelSession::queue_control(ZephelMessageType type, std::vector<ZephelExtension> extensions,
                                                ByteView body) {
  // Checked before new_frame, so that a refusal leaves the sequence alone.
  ZephelFrame probe;
  probe.extensions = std::move(extensions);
  auto checked = check_control_frame(probe, body.size());
  if (!checked) return zephel_fail(checked.error());
  return seal_frame(new_frame(type, std::move(probe.extensions)), body);
}

// The id is read before the increment. Ids start at 1 and step by 2, so they stay odd: 1, 3, 5,
// and so on.
ZephelResult<std::uint64_t> ZephelSession::queue_stream_open(ZephelStreamKind kind, std::uint32_t window,
                                                             ByteView target) {
  if (auto ok = ensure_active(state); !ok) return zephel_fail(ok.error());
  const std::uint64_t id = next_stream_id;
  auto body = encode_stream_open_body(id, kind, window, target);
  if (!body) return zephel_fail(body.error());
  // A default frame without extensions matches the StreamOpen frame built below, so this check
  // predicts the seal.
  auto checked = check_control_frame(ZephelFrame{}, body->size());
  if (!checked) return zephel_fail(checked.error());
  next_stream_id += 2;
  // The same window is used for both directions of the new stream.
  flow.open_stream(id, window, window);
  if (auto ok = seal_frame(new_frame(ZephelMessageType::StreamOpen), *body); !ok) return zephel_fail(ok.error());
  return id;
}

// Returns the table iterator so close_stream can erase the entry without a second lookup.
ZephelResult<ZephelStreamTable::iterator> ZephelSession::writable_stream(std::uint64_t stream,
                                                                        std::string_view to) {
  if (auto ok = ensure_active(state); !ok) return zephel_fail(ok.error());
  auto entry = streams.find(stream);
  if (entry == streams.end()) return zephel_fail(ZephelError::unknown_stream(stream));
  const ZephelStreamState s = entry->second.state;
  if (s != ZephelStreamState::Open && s != ZephelStreamState::HalfClosedRemote)
    return zephel_fail(ZephelError::invalid_stream_transition(stream, zephel_stream_state_name(s), to));
  return entry;
}

// The order is state, window, key, lengths, room; only after all of them do windows change and a
// sequence number get used.
ZephelResult<void> ZephelSession::queue_stream_data(std::uint64_t stream, ByteView data) {
  if (auto entry = writable_stream(stream, "sending"); !entry) return zephel_fail(entry.error());
  ZephelWindow* window = flow.stream(stream);
  if (!window) return zephel_fail(ZephelError::unknown_stream(stream));
  // The smaller of the stream and session send windows limits the data. Example: stream 1000,
  // session 500 and 600 bytes of data fails as blocked with w = 500.
  const std::int64_t w = std::min(window->send, flow.session().send);
  if (w < 0 || static_cast<std::uint64_t>(w) < data.size())
    return zephel_fail(ZephelError::flow_control_blocked(stream, w, data.size()));
  if (!auth_key) return zephel_fail(ZephelError(ZephelError::Kind::AuthenticationFailed));
  // The limits are checked before anything changes, so that a refusal
  // leaves windows, sequence and counts as they were.
  auto lengths = zephel_frame_lengths({}, std::uint64_t{8} + data.size());
  if (!lengths) return zephel_fail(lengths.error());
  if (auto room = scheduler_.check_stream(stream, lengths->total_len); !room) return zephel_fail(room.error());

  window->send -= static_cast<std::int64_t>(data.size());
  flow.session().send -= static_cast<std::int64_t>(data.size());
  std::uint8_t id[8];
  store_be64(id, stream);
  // The id and the data are passed as two parts, so no joined body is built first.
  auto encoded = zephel_encode_frame_parts(new_frame(ZephelMessageType::StreamData), {ByteView(id), data}, *auth_key);
  if (!encoded) return zephel_fail(encoded.error());
  scheduler_.push_stream(stream, std::move(encoded->bytes));
  return {};
}

// Needs only an Active session: no stream state check and no window charge.
ZephelResult<void> ZephelSession::queue_datagram(std::uint64_t stream, ByteView payload) {
  if (auto ok = ensure_active(state); !ok) return zephel_fail(ok.error());
  return queue_control(ZephelMessageType::Datagram, {}, encode_stream_data_body(stream, payload));
}

// No session-state check; check_control_frame still requires the key, so this fails before
// activate.
ZephelResult<void> ZephelSession::queue_window_updates(std::span<const ZephelWindowUpdate> updates) {
  std::vector<ZephelExtension> extensions;
  encode_window_update_extensions(updates, extensions);
  return queue_control(ZephelMessageType::Ping, std::move(extensions), encode_u64_body(0));
}

// Every refusal (state, transition, lengths, limits) comes before the table or windows change.
ZephelResult<void> ZephelSession::close_stream(std::uint64_t stream) {
  auto entry = writable_stream(stream, "HalfClosedLocal");
  if (!entry) return zephel_fail(entry.error());
  auto next = on_local_fin((*entry)->second.state, stream);
  if (!next) return zephel_fail(next.error());
  const Bytes body = encode_u64_body(stream);
  if (auto checked = check_control_frame(ZephelFrame{}, body.size()); !checked) return zephel_fail(checked.error());
  if (*next == ZephelStreamState::Closed) {
    // A stream that becomes Closed leaves both the stream table and flow control; a half-closed
    // one keeps its window entry.
    streams.erase(*entry);
    flow.remove_stream(stream);
  } else {
    (*entry)->second.state = *next;
  }
  return seal_frame(new_frame(ZephelMessageType::StreamFin), body);
}

// The last opened id is next_stream_id - 2: none opened (next 1) gives 0, and after 1 and 3 (next
// 5) it gives 3. The state becomes Closed only if the GoAway was queued.
ZephelResult<void> ZephelSession::go_away() {
  const ZephelGoAway g{0, next_stream_id < 2 ? 0 : next_stream_id - 2, {}};
  auto body = encode_go_away_body(g);
  if (!body) return zephel_fail(body.error());
  if (auto ok = queue_control(ZephelMessageType::GoAway, {}, *body); !ok) return zephel_fail(ok.error());
  state = ZephelSessionState::Closed;
  return {};
}

ZephelResult<ZephelInbound> ZephelSession::process_inbound_frame(ZephelFrame frame) {
  // Without a key, no frame is accepted, so nothing is received before activate.
  if (!auth_key || !verify_frame_tag(frame, *auth_key))
    return zephel_fail(ZephelError(ZephelError::Kind::AuthenticationFailed));

  // Window updates in order; a short value or an unknown stream ends them
  // (the error is dropped) and the frame goes on.
  bool padded = false;
  // Padding is noted in a separate pass, so the count does not depend on where the update loop
  // stops. The count is one per frame, however many padding extensions it carries.
  for (const auto& e : frame.extensions) {
    if (e.ext_type == kExtPadding) padded = true;
  }
  for (const auto& e : frame.extensions) {
    if (e.ext_type != kExtWindowUpdate) continue;
    // An update value is an 8-byte stream id and a 4-byte increment, big-endian; bytes past the
    // 12th are ignored.
    if (e.value.size() < 12) break;
    const ZephelWindowUpdate u{load_be64(e.value.data()), load_be32(e.value.data() + 8)};
    // Updates applied before the failing one stay applied.
    if (!flow.apply_window_update(u)) break;
  }
  if (padded) ++counters.padded_frames;

  switch (frame.message_type) {
    case ZephelMessageType::Ping: {
      auto value = decode_u64_body(frame.body);
      if (!value) return zephel_fail(value.error());
      ++counters.pings_received;
      // The bytes after the 8-byte value are returned with the ping.
      return ZephelInboundPing{*value, frame.body.sub(8)};
    }
    case ZephelMessageType::Pong: {
      auto value = decode_u64_body(frame.body);
      if (!value) return zephel_fail(value.error());
      ++counters.pongs_received;
      return ZephelInboundPong{*value};
    }
    case ZephelMessageType::GoAway: {
      auto details = decode_go_away_body(frame.body);
      // A malformed GoAway body does not fail the frame; it only leaves details empty.
      return ZephelInboundGoAway{details ? std::move(*details) : std::nullopt};
    }
    // StreamData, StreamFin, Datagram and other types come back whole for the driver.
    default: return frame;
  }
}

}  // namespace quorb::protocol::zephel
