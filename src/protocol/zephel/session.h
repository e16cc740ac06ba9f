#pragma once
// A Zephel session as the client holds it: states of the session and its
// streams, flow-control windows, outbound frames built, sealed and queued on
// the write scheduler, and the first processing of every received frame.
// Sans-I/O: the driver takes the queued bytes with next_slice()/advance().
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/zephel/auth.h"
#include "protocol/zephel/codec.h"
#include "protocol/zephel/error.h"
#include "protocol/zephel/scheduler.h"

namespace quorb::protocol::zephel {

enum class ZephelSessionState : std::uint8_t {
  Authenticating = 0,
  Active = 1,
  Resuming = 2,
  Draining = 3,
  Rejected = 4,
  Closed = 5,
};
std::string_view zephel_session_state_name(ZephelSessionState state);
// Ok when Active, else InvalidSessionState {state, "Active"}.
ZephelResult<void> ensure_active(ZephelSessionState state);

enum class ZephelStreamState : std::uint8_t {
  Opening = 0,
  Open = 1,
  HalfClosedLocal = 2,
  HalfClosedRemote = 3,
  Closed = 4,
  Reset = 5,
};
std::string_view zephel_stream_state_name(ZephelStreamState state);
// Open -> HalfClosedLocal, HalfClosedRemote -> Closed; otherwise
// InvalidStreamTransition {stream, state, "HalfClosedLocal/Closed"}.
ZephelResult<ZephelStreamState> on_local_fin(ZephelStreamState state, std::uint64_t stream);
// Open -> HalfClosedRemote, HalfClosedLocal -> Closed; otherwise
// InvalidStreamTransition {stream, state, "HalfClosedRemote/Closed"}.
ZephelResult<ZephelStreamState> on_remote_fin(ZephelStreamState state, std::uint64_t stream);

struct ZephelStreamEntry {
  ZephelStreamState state = ZephelStreamState::Open;
  ZephelStreamKind kind = ZephelStreamKind::Tcp;
};
using ZephelStreamTable = std::unordered_map<std::uint64_t, ZephelStreamEntry>;

// Windows are signed 64-bit: a receive window may go below zero (receiving
// beyond it is not refused); increments saturate rather than wrap.
struct ZephelWindow {
  std::int64_t send = 0;
  std::int64_t receive = 0;
  std::uint32_t initial_send = 0;
  std::uint32_t initial_receive = 0;
};

class ZephelFlowControl {
 public:
  // Sets a stream's entry (replacing an older one), both windows at their
  // initial values.
  void open_stream(std::uint64_t stream, std::uint32_t send_window, std::uint32_t receive_window);
  void remove_stream(std::uint64_t stream) { streams_.erase(stream); }
  // The session-wide entry (stream id 0 in window updates).
  void set_session(std::uint32_t send_window, std::uint32_t receive_window);

  // n bytes arrived on a stream: both receive windows shrink; a window below
  // half its initial value is restored and its increment (at most the
  // largest u32) is returned, the stream's first, then the session's.
  ZephelResult<std::vector<ZephelWindowUpdate>> on_data_received(std::uint64_t stream, std::uint64_t n);
  // A received window update: id 0 adds to the session's send window.
  ZephelResult<void> apply_window_update(const ZephelWindowUpdate& update);

  const ZephelWindow* stream(std::uint64_t id) const;
  ZephelWindow* stream(std::uint64_t id);
  const ZephelWindow& session() const { return session_; }
  ZephelWindow& session() { return session_; }

 private:
  std::unordered_map<std::uint64_t, ZephelWindow> streams_;
  ZephelWindow session_;
};

// The seven limits of the session settings, in their order:
//   [0] 262144   initial window of TCP streams (both directions)
//   [1] 8388608  session buffered bytes
//   [2] 131072   stream buffered bytes
//   [3] 131072   control buffered bytes
//   [4] 256      stream low-water mark
//   [5] 16       carried, read by nothing
//   [6] 16384    largest slice handed to the carrier writer
struct ZephelSessionLimits {
  std::uint32_t stream_window = 262144;
  std::uint64_t session_buffered = 8388608;
  std::uint64_t stream_buffered = 131072;
  std::uint64_t control_buffered = 131072;
  std::uint64_t stream_low_water = 256;
  std::uint64_t reserved = 16;
  std::uint64_t max_slice = 16384;

  static ZephelSessionLimits from_values(const std::array<std::uint64_t, 7>& v);
  ZephelSchedulerLimits scheduler() const;
};

inline constexpr std::uint32_t kZephelUdpStreamWindow = 262144;

struct ZephelCounters {
  std::uint64_t pings_received = 0;
  std::uint64_t pongs_received = 0;
  std::uint64_t padded_frames = 0;
};

// What process_inbound_frame hands the driver.
struct ZephelInboundPing {
  std::uint64_t value = 0;
  SharedBytes rest;
};
struct ZephelInboundPong {
  std::uint64_t value = 0;
};
struct ZephelInboundGoAway {
  std::optional<ZephelGoAway> details;  // none: empty or malformed body
};
using ZephelInbound = std::variant<ZephelInboundPing, ZephelInboundPong, ZephelInboundGoAway, ZephelFrame>;

class ZephelSession {
 public:
  ZephelSession(std::uint32_t key_id, const ZephelSessionId& session_id, ZephelSessionLimits limits = {});

  // State the carrier and the driver read and set.
  ZephelSessionState state = ZephelSessionState::Authenticating;
  std::uint32_t key_id = 0;
  ZephelSessionId session_id{};
  std::uint64_t send_sequence = 1;  // the number of the next outbound frame
  std::optional<ZephelKey> auth_key;
  std::uint64_t next_stream_id = 1;
  ZephelStreamTable streams;
  ZephelFlowControl flow;
  ZephelCounters counters;

  const ZephelSessionLimits& limits() const { return limits_; }
  const ZephelScheduler& scheduler() const { return scheduler_; }

  // The answer to ClientOpen arrived: Authenticating becomes Active (else
  // InvalidSessionState {state, "Active"}), frames are tagged under key from
  // now on, the session-wide windows are set, and the send sequence is at
  // least 2 (the opening frame used 1).
  ZephelResult<void> activate(const ZephelKey& key, std::uint32_t send_window, std::uint32_t receive_window);

  // A frame of this session: version 1, flags 0, nonce = 4 zero bytes and
  // send_sequence, which then grows by 1.
  ZephelFrame new_frame(ZephelMessageType type, std::vector<ZephelExtension> extensions = {});
  // Encodes under auth_key (else AuthenticationFailed) and queues the frame
  // as a control frame, within the control and session limits.
  ZephelResult<void> seal_frame(const ZephelFrame& frame, ByteView body);

  // Opens a stream: the next odd id, its window entry, and a StreamOpen
  // frame queued. The caller enters the stream in `streams` as Open once
  // that frame has been written.
  ZephelResult<std::uint64_t> queue_stream_open(ZephelStreamKind kind, std::uint32_t window, ByteView target);
  // The outbound data path: state, flow control against the smaller send
  // window, a StreamData frame sealed and queued on the stream.
  ZephelResult<void> queue_stream_data(std::uint64_t stream, ByteView data);
  // A Datagram frame (no window is charged), queued as a control frame.
  ZephelResult<void> queue_datagram(std::uint64_t stream, ByteView payload);
  // One Ping with value 0 carrying the updates.
  ZephelResult<void> queue_window_updates(std::span<const ZephelWindowUpdate> updates);
  // Local close: the stream half-closes (or closes and leaves the table) and
  // a StreamFin is queued.
  ZephelResult<void> close_stream(std::uint64_t stream);
  // A GoAway (reason 0, the last opened stream id, no message) is queued and
  // the session is Closed.
  ZephelResult<void> go_away();

  // First processing of a received frame: the tag under auth_key
  // (AuthenticationFailed), window updates, padding count, then Ping, Pong
  // and GoAway are answered here and every other frame is handed back.
  ZephelResult<ZephelInbound> process_inbound_frame(ZephelFrame frame);

  // The scheduler's side towards the carrier writer.
  ByteView next_slice() { return scheduler_.next_slice(); }
  ZephelResult<void> advance(std::size_t n) { return scheduler_.advance(n); }
  bool has_pending_writes() const { return scheduler_.pending(); }

 private:
  // Everything that can refuse a control frame, checked before the session
  // changes: the key, the version, the lengths, the limits.
  ZephelResult<std::uint64_t> check_control_frame(const ZephelFrame& frame, std::uint64_t body_len) const;
  // Active session, the stream in the table, Open or HalfClosedRemote; else
  // the error, a transition to `to`.
  ZephelResult<ZephelStreamTable::iterator> writable_stream(std::uint64_t stream, std::string_view to);
  ZephelResult<void> queue_control(ZephelMessageType type, std::vector<ZephelExtension> extensions, ByteView body);

  ZephelSessionLimits limits_;
  ZephelScheduler scheduler_;
};

}  // namespace quorb::protocol::zephel
