/*
 * Exercises ZephelSession together with its flow control and scheduler. Helpers build an active
 * session, drain every queued byte through next_slice and advance into a receive buffer, decode it
 * back into frames verified under the session key, and build inbound frames by encoding and then
 * decoding them so they carry received bytes. The tests enter streams into the table themselves
 * once an open is drained, as a driver would, while flow windows exist from the moment an open is
 * queued. Further tests cover stream state transitions, window-update arithmetic, scheduling order
 * and slicing, that each refusal leaves the session unchanged, and the text of every error kind.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/zephel/session.h"
#include "zephel_test_util.h"

namespace quorb::protocol::zephel {
namespace {

using namespace test;

// Byte i is i * 3 cut to 8 bits; drain and inbound both default to this key, so sealed and
// verified frames agree.
ZephelKey session_key() {
  ZephelKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3);
  return k;
}

// Collapses a result to "ok" or its error text so one string comparison covers both.
template <class T>
std::string error_text(const ZephelResult<T>& r) {
  return r ? "ok" : r.error().to_string();
}

// An active session with the default limits and 4194304-byte session windows.
ZephelSession active_session(ZephelSessionLimits limits = {}) {
  // Key id 7 and equal send and receive windows; activation itself takes sequence 1, so the first
  // frame a test creates has nonce_for(2).
  ZephelSession s(7, test_session_id(), limits);
  EXPECT_TRUE(s.activate(session_key(), 4194304, 4194304));
  return s;
}

// Everything queued, as the carrier writer would take it, decoded again.
std::vector<ZephelFrame> drain(ZephelSession& s) {
  ZephelRecvBuffer buf;
  // Slices are taken until an empty one appears, each checked against max_slice and advanced by
  // its whole length, so buf ends up with exactly the byte stream a writer would send.
  while (true) {
    ByteView slice = s.next_slice();
    if (slice.empty()) break;
    EXPECT_LE(slice.size(), s.limits().max_slice);
    buf.append(slice);
    EXPECT_TRUE(s.advance(slice.size()));
  }
  EXPECT_FALSE(s.has_pending_writes());
  std::vector<ZephelFrame> frames;
  while (true) {
    // An empty optional means no complete frame is left; an error is reported and also ends the
    // loop.
    auto f = zephel_decode_frame(buf);
    EXPECT_TRUE(f) << f.error().to_string();
    if (!f || !*f) break;
    EXPECT_TRUE(verify_frame_tag(**f, session_key()));
    frames.push_back(std::move(**f));
  }
  // Nothing may remain, so no partial frame was queued.
  EXPECT_TRUE(buf.empty());
  return frames;
}

// The stream is entered as Open here because queue_stream_open leaves streams empty until a driver
// records it; the open frame is drained first so it does not mix with the test's own frames.
std::uint64_t open_stream(ZephelSession& s, std::uint32_t window = 262144) {
  auto id = s.queue_stream_open(ZephelStreamKind::Tcp, window, as_bytes("example.com:443"));
  EXPECT_TRUE(id) << error_text(id);
  drain(s);
  s.streams[*id] = {ZephelStreamState::Open, ZephelStreamKind::Tcp};
  return *id;
}

// A frame as the server would send it under the session key.
ZephelFrame inbound(ZephelMessageType type, std::vector<ZephelExtension> exts, ByteView body,
                    const ZephelKey& key = session_key()) {
  // Encoding and then decoding gives the frame its received bytes, without which it fails
  // authentication, as the end of InboundFrames shows; passing another key yields a frame whose
  // tag does not verify.
  auto enc = zephel_encode_frame(test_frame(type, std::move(exts)), body, key);
  ZephelRecvBuffer buf;
  buf.append(enc->bytes);
  return std::move(**zephel_decode_frame(buf));
}

// Relies on one update encoding to exactly one extension.
ZephelExtension window_update(std::uint64_t stream, std::uint32_t inc) {
  std::vector<ZephelExtension> exts;
  const ZephelWindowUpdate u{stream, inc};
  encode_window_update_extensions({&u, 1}, exts);
  return exts[0];
}

// StreamFin and StreamData bodies begin with the stream id as a big-endian u64.
std::uint64_t stream_id_of(const ZephelFrame& f) { return load_be64(f.body.data()); }

TEST(ZephelSession, StatesAndActivation) {
  ZephelSession s(7, test_session_id());
  // Before activation there is no key: queueing reports the state, while sealing reports
  // authentication failed.
  EXPECT_EQ(error_text(ensure_active(s.state)), "invalid session state transition from Authenticating to Active");
  EXPECT_EQ(error_text(s.queue_stream_open(ZephelStreamKind::Tcp, 1, {})),
            "invalid session state transition from Authenticating to Active");
  EXPECT_EQ(error_text(s.seal_frame(s.new_frame(ZephelMessageType::Ping), encode_u64_body(1))),
            "authentication failed");
  ASSERT_TRUE(s.activate(session_key(), 1000, 2000));
  EXPECT_EQ(s.state, ZephelSessionState::Active);
  EXPECT_EQ(s.send_sequence, 2u);  // 1 went to the opening frame (and to the new_frame above)
  EXPECT_EQ(s.flow.session().send, 1000);
  EXPECT_EQ(s.flow.session().initial_receive, 2000u);
  // A second activate is refused; go_away then moves the session to Closed.
  EXPECT_EQ(error_text(s.activate(session_key(), 1, 1)), "invalid session state transition from Active to Active");
  ASSERT_TRUE(s.go_away());
  EXPECT_EQ(error_text(ensure_active(s.state)), "invalid session state transition from Closed to Active");

  struct Row {
    ZephelStreamState from;
    std::string local, remote;
  };
  // Open turns half closed on either fin, a half-closed stream closes fully on the other side's
  // fin, and every other pairing fails naming both possible targets; e.g. HalfClosedLocal fails on
  // a local fin but gives Closed on a remote one.
  for (const Row& r : std::vector<Row>{
           {ZephelStreamState::Open, "HalfClosedLocal", "HalfClosedRemote"},
           {ZephelStreamState::HalfClosedLocal,
            "invalid stream 9 state transition from HalfClosedLocal to HalfClosedLocal/Closed", "Closed"},
           {ZephelStreamState::HalfClosedRemote, "Closed",
            "invalid stream 9 state transition from HalfClosedRemote to HalfClosedRemote/Closed"},
           {ZephelStreamState::Closed, "invalid stream 9 state transition from Closed to HalfClosedLocal/Closed",
            "invalid stream 9 state transition from Closed to HalfClosedRemote/Closed"},
           {ZephelStreamState::Opening, "invalid stream 9 state transition from Opening to HalfClosedLocal/Closed",
            "invalid stream 9 state transition from Opening to HalfClosedRemote/Closed"},
           {ZephelStreamState::Reset, "invalid stream 9 state transition from Reset to HalfClosedLocal/Closed",
            "invalid stream 9 state transition from Reset to HalfClosedRemote/Closed"},
       }) {
    auto l = on_local_fin(r.from, 9);
    auto m = on_remote_fin(r.from, 9);
    EXPECT_EQ(l ? std::string(zephel_stream_state_name(*l)) : l.error().to_string(), r.local);
    EXPECT_EQ(m ? std::string(zephel_stream_state_name(*m)) : m.error().to_string(), r.remote);
  }
}

TEST(ZephelSession, FramesCarryConsecutiveNonces) {
  ZephelSession s = active_session();
  const auto a = s.new_frame(ZephelMessageType::Ping);
  const auto b = s.new_frame(ZephelMessageType::Ping);
  // Activation took sequence 1, and each new_frame takes the next one even before it is sealed.
  EXPECT_EQ(a.nonce, nonce_for(2));
  EXPECT_EQ(b.nonce, nonce_for(3));
  EXPECT_EQ(a.key_id, 7u);
  EXPECT_EQ(a.session_id, test_session_id());
  ASSERT_TRUE(s.seal_frame(a, encode_u64_body(1)));
  ASSERT_TRUE(s.seal_frame(b, encode_u64_body(2)));
  // Sealing in creation order keeps the nonces in order on the wire.
  const auto frames = drain(s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].nonce, nonce_for(2));
  EXPECT_EQ(frames[1].nonce, nonce_for(3));
}

TEST(ZephelSession, OpenSendAndClose) {
  ZephelSession s = active_session();
  auto first = s.queue_stream_open(ZephelStreamKind::Tcp, 262144, as_bytes("example.com:443"));
  auto second = s.queue_stream_open(ZephelStreamKind::Udp, kZephelUdpStreamWindow, as_bytes("dns"));
  ASSERT_TRUE(first && second);
  // Client stream ids are odd and step by 2: 1, then 3, leaving 5 next.
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*second, 3u);
  EXPECT_EQ(s.next_stream_id, 5u);
  // The stream's send window exists as soon as the open is queued, though the stream table stays
  // empty.
  EXPECT_EQ(s.flow.stream(1)->send, 262144);
  EXPECT_TRUE(s.streams.empty());  // entered by the driver once written
  auto opens = drain(s);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].message_type, ZephelMessageType::StreamOpen);
  // Stream id 3 as 8 big-endian bytes, then the open's fields, ending with the 2-byte target
  // length 3 and the target itself.
  EXPECT_EQ(hex_encode(opens[1].body), "0000000000000003" "02" "00" "0000" "00040000" "0003" + hex_encode(as_bytes("dns")));
  s.streams[1] = {ZephelStreamState::Open, ZephelStreamKind::Tcp};

  ASSERT_TRUE(s.queue_stream_data(1, as_bytes("payload")));
  // Both the stream and the session send windows drop by the payload length, 7, not by the frame
  // length.
  EXPECT_EQ(s.flow.stream(1)->send, 262144 - 7);
  EXPECT_EQ(s.flow.session().send, 4194304 - 7);
  ASSERT_TRUE(s.queue_datagram(3, as_bytes("datagram")));  // charges no window
  EXPECT_EQ(s.flow.session().send, 4194304 - 7);
  auto data = drain(s);
  ASSERT_EQ(data.size(), 2u);
  // The datagram was queued after the data yet leaves first, so it is scheduled as control.
  EXPECT_EQ(data[0].message_type, ZephelMessageType::Datagram);  // control frames first
  EXPECT_EQ(data[1].message_type, ZephelMessageType::StreamData);
  EXPECT_TRUE(data[1].extensions.empty());
  auto body = decode_stream_data_body(data[1].body);
  EXPECT_EQ(body->stream_id, 1u);
  EXPECT_EQ(as_chars(body->data), "payload");

  // Closing twice.
  ASSERT_TRUE(s.close_stream(1));
  EXPECT_EQ(s.streams.at(1).state, ZephelStreamState::HalfClosedLocal);
  // Once the local side is half closed, a second close and any further data are refused.
  EXPECT_EQ(error_text(s.close_stream(1)), "invalid stream 1 state transition from HalfClosedLocal to HalfClosedLocal");
  EXPECT_EQ(error_text(s.queue_stream_data(1, as_bytes("x"))),
            "invalid stream 1 state transition from HalfClosedLocal to sending");
  auto fin = drain(s);
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].message_type, ZephelMessageType::StreamFin);
  EXPECT_EQ(*decode_u64_body(fin[0].body), 1u);
  // The peer's StreamFin closes it; it leaves the table and data finds no stream.
  auto closed = on_remote_fin(s.streams.at(1).state, 1);
  ASSERT_EQ(closed, ZephelStreamState::Closed);
  // After a remote fin the test removes the stream from the table and from flow control by hand.
  s.streams.erase(1);
  s.flow.remove_stream(1);
  EXPECT_EQ(error_text(s.queue_stream_data(1, as_bytes("x"))), "unknown stream 1");
  EXPECT_EQ(error_text(s.close_stream(1)), "unknown stream 1");

  // A half-closed-remote stream closes at once on a local close.
  s.streams[3] = {ZephelStreamState::HalfClosedRemote, ZephelStreamKind::Udp};
  ASSERT_TRUE(s.close_stream(3));
  // Here close_stream itself removed the stream from both the table and flow control.
  EXPECT_FALSE(s.streams.contains(3));
  EXPECT_EQ(s.flow.stream(3), nullptr);
}

TEST(ZephelSession, GoAwayAnnouncesTheLastOpenedStream) {
  // The announced last stream is next_stream_id minus 2, floored at 0: 7 gives 5, while 0, 1 and 2
  // all give 0.
  for (auto [next, last] : {std::pair{7ull, 5ull}, {1ull, 0ull}, {0ull, 0ull}, {2ull, 0ull}}) {
    ZephelSession s = active_session();
    s.next_stream_id = next;
    ASSERT_TRUE(s.go_away());
    EXPECT_EQ(s.state, ZephelSessionState::Closed);
    auto frames = drain(s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].message_type, ZephelMessageType::GoAway);
    // Reason 0 and an empty message.
    EXPECT_EQ(**decode_go_away_body(frames[0].body), (ZephelGoAway{0, last, ""})) << next;
  }
}

TEST(ZephelFlow, ReceiveWindowUpdates) {
  ZephelFlowControl flow;
  flow.set_session(4194304, 4194304);
  flow.open_stream(1, 262144, 262144);
  // An update is due only once more than half a window is consumed: 131072 of 262144 is exactly
  // half and gives none, and one more byte yields an update for all 131073 bytes, restoring the
  // window.
  EXPECT_TRUE(flow.on_data_received(1, 131072)->empty());
  EXPECT_EQ(flow.stream(1)->receive, 131072);
  auto u = flow.on_data_received(1, 1);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (std::vector<ZephelWindowUpdate>{{1, 131073}}));
  EXPECT_EQ(flow.stream(1)->receive, 262144);
  EXPECT_EQ(flow.session().receive, 4194304 - 131073);  // the session entry is checked on its own
  EXPECT_EQ(error_text(flow.on_data_received(5, 1)), "unknown stream 5");

  // The session entry alone crosses its half.
  ZephelFlowControl small;
  small.set_session(262144, 262144);
  small.open_stream(3, 1048576, 1048576);
  // 131073 passes half of the 262144 session window but not half of the stream's 1048576, so only
  // id 0 is updated; the next 600000 bytes bring the stream to 731073, past 524288, and the
  // session to 600000, past 131072, so both are updated, the stream listed first.
  EXPECT_EQ(*small.on_data_received(3, 131073), (std::vector<ZephelWindowUpdate>{{0, 131073}}));
  EXPECT_EQ(small.session().receive, 262144);
  // Both, the stream's first.
  EXPECT_EQ(*small.on_data_received(3, 600000), (std::vector<ZephelWindowUpdate>{{3, 731073}, {0, 600000}}));

  // A peer far beyond the window: the increment stops at the largest u32 and
  // nothing wraps.
  ZephelFlowControl over;
  over.set_session(65536, 65536);
  over.open_stream(1, 65536, 65536);
  // Three times 2^32 bytes against 65536-byte windows: each increment is capped at 0xffffffff, so
  // only that much is restored and the stream window stays far below zero, as the next checks
  // compute.
  auto big = over.on_data_received(1, 0x1'0000'0000ull * 3);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), 2u);
  EXPECT_EQ((*big)[0].increment, 0xffffffffu);
  EXPECT_EQ(over.stream(1)->receive, 65536 - 0x3'0000'0000ll + 0xffffffffll);
  auto huge = over.on_data_received(1, ~0ull);  // saturates instead of wrapping
  ASSERT_TRUE(huge);
  EXPECT_EQ((*huge)[0].increment, 0xffffffffu);
  // The window is still negative after receiving ~0ull bytes, and the increment stays at the cap.
  EXPECT_LT(over.stream(1)->receive, 0);

  // Send windows take increments, saturating.
  ASSERT_TRUE(over.apply_window_update({0, 100}));
  // 65536 plus the increment of 100.
  EXPECT_EQ(over.session().send, 65636);
  over.stream(1)->send = std::numeric_limits<std::int64_t>::max() - 1;
  // Adding 0xffffffff to one below the int64 maximum stops at the maximum.
  ASSERT_TRUE(over.apply_window_update({1, 0xffffffff}));
  EXPECT_EQ(over.stream(1)->send, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(error_text(over.apply_window_update({9, 1})), "unknown stream 9");
}

TEST(ZephelSession, InboundFrames) {
  ZephelSession s = active_session();
  const std::uint64_t id = open_stream(s);
  const auto send_before = s.flow.stream(id)->send;

  // A first window update of 11 bytes: none applies, the Ping still counts.
  auto r = s.process_inbound_frame(inbound(ZephelMessageType::Ping,
                                           {ext(6, std::string(11, '\0')), window_update(0, 500), ext(4, "pad")},
                                           encode_u64_body(42)));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ZephelInboundPing>(*r).value, 42u);
  // The valid stream-0 update after the malformed one was not applied either, and the type-4
  // extension made this frame count as padded.
  EXPECT_EQ(s.flow.session().send, 4194304);
  EXPECT_EQ(s.counters.pings_received, 1u);
  EXPECT_EQ(s.counters.padded_frames, 1u);
  // Updates apply in order until an unknown stream stops them.
  r = s.process_inbound_frame(inbound(ZephelMessageType::StreamData,
                                      {window_update(0, 500), window_update(id, 70), window_update(99, 1),
                                       window_update(id, 1000)},
                                      encode_stream_data_body(id, as_bytes("x"))));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ZephelFrame>(*r).message_type, ZephelMessageType::StreamData);
  // Session +500 and stream +70 applied; the update for stream 99 stopped the list, so the later
  // +1000 never applied, yet the frame itself was still returned.
  EXPECT_EQ(s.flow.session().send, 4194304 + 500);
  EXPECT_EQ(s.flow.stream(id)->send, send_before + 70);
  // This frame had no type-4 extension, so the padded count stays at 1.
  EXPECT_EQ(s.counters.padded_frames, 1u);

  struct Row {
    std::string name;
    ZephelFrame frame;
    std::string want;
  };
  // A Ping reads its first 8 body bytes as the value and keeps the rest, so a stream-data body for
  // stream 5 reads as value 5 with rest "rest"; bodies under 8 bytes are truncated, and a GoAway
  // with reason 9, an empty body or 13 bytes yields no details rather than an error.
  const std::vector<Row> rows = {
      {"ping with extra bytes", inbound(ZephelMessageType::Ping, {}, encode_stream_data_body(5, as_bytes("rest"))),
       "ping 5 rest"},
      {"short ping", inbound(ZephelMessageType::Ping, {}, Bytes(7)),
       "frame is truncated: need at least 8 bytes, got 7"},
      {"pong", inbound(ZephelMessageType::Pong, {}, encode_u64_body(8)), "pong 8"},
      {"short pong", inbound(ZephelMessageType::Pong, {}, Bytes(2)), "frame is truncated: need at least 8 bytes, got 2"},
      {"goaway reason 9", inbound(ZephelMessageType::GoAway, {}, *encode_go_away_body({9, 3, "x"})),
       "goaway without details"},
      {"goaway empty", inbound(ZephelMessageType::GoAway, {}, {}), "goaway without details"},
      {"goaway cut", inbound(ZephelMessageType::GoAway, {}, Bytes(13)), "goaway without details"},
      {"goaway", inbound(ZephelMessageType::GoAway, {}, *encode_go_away_body({2, 3, "bye"})), "goaway 2 3 bye"},
      {"other key", inbound(ZephelMessageType::Ping, {}, encode_u64_body(1), ZephelKey()), "authentication failed"},
      {"type 11", inbound(static_cast<ZephelMessageType>(11), {}, {}), "frame 11"},
  };
  for (const auto& row : rows) {
    auto got = s.process_inbound_frame(row.frame);
    std::string text;
    if (!got) {
      text = got.error().to_string();
    } else if (auto* p = std::get_if<ZephelInboundPing>(&*got)) {
      text = "ping " + std::to_string(p->value) + " " + std::string(as_chars(p->rest));
    } else if (auto* p = std::get_if<ZephelInboundPong>(&*got)) {
      text = "pong " + std::to_string(p->value);
    } else if (auto* g = std::get_if<ZephelInboundGoAway>(&*got)) {
      text = g->details ? "goaway " + std::to_string(g->details->reason) + " " +
                              std::to_string(g->details->last_stream_id) + " " + g->details->message
                        : "goaway without details";
    } else {
      text = "frame " + std::to_string(static_cast<int>(std::get<ZephelFrame>(*got).message_type));
    }
    EXPECT_EQ(text, row.want) << row.name;
  }
  // Only the first Ping and the one with extra bytes were counted; the short ping, the one under
  // another key and the short pong were not.
  EXPECT_EQ(s.counters.pings_received, 2u);
  EXPECT_EQ(s.counters.pongs_received, 1u);
  // A frame never decoded (no received bytes) does not authenticate.
  EXPECT_EQ(error_text(s.process_inbound_frame(s.new_frame(ZephelMessageType::Ping))), "authentication failed");
}

TEST(ZephelScheduler, ControlFirstThenStreamsInTurn) {
  ZephelSession s = active_session();
  const std::uint64_t a = open_stream(s);
  const std::uint64_t b = open_stream(s);
  ASSERT_TRUE(s.queue_stream_data(a, as_bytes("a1")));
  ASSERT_TRUE(s.queue_stream_data(a, as_bytes("a2")));
  ASSERT_TRUE(s.queue_stream_data(b, as_bytes("b1")));
  ASSERT_TRUE(s.queue_stream_data(b, as_bytes("b2")));
  ASSERT_TRUE(s.close_stream(b));
  std::vector<std::string> order;
  for (const auto& f : drain(s)) {
    if (f.message_type == ZephelMessageType::StreamFin) {
      order.push_back("fin" + std::to_string(stream_id_of(f)));
    } else {
      order.push_back(std::string(as_chars(f.body.sub(8))));
    }
  }
  // The StreamFin leaves first as control, then the two streams take one frame each in turn in
  // order of opening, a being 1 and b being 3.
  EXPECT_EQ(order, (std::vector<std::string>{"fin3", "a1", "b1", "a2", "b2"}));
  // Draining leaves nothing buffered.
  EXPECT_EQ(s.scheduler().session_buffered(), 0u);
  EXPECT_EQ(s.scheduler().control_buffered(), 0u);
}

TEST(ZephelSession, SevenLimitsInTheirOrder) {
  // from_values reads, in order, stream_window, session_buffered, stream_buffered,
  // control_buffered, stream_low_water, a sixth value not checked here, and max_slice.
  const auto l = ZephelSessionLimits::from_values({1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(l.stream_window, 1u);
  const ZephelSchedulerLimits s = l.scheduler();
  EXPECT_EQ(s.session_buffered, 2u);
  EXPECT_EQ(s.stream_buffered, 3u);
  EXPECT_EQ(s.control_buffered, 4u);
  EXPECT_EQ(s.stream_low_water, 5u);
  EXPECT_EQ(s.max_slice, 7u);
  // This list yields the same max_slice and stream_window as a default-built ZephelSessionLimits.
  const auto d = ZephelSessionLimits::from_values({262144, 8388608, 131072, 131072, 256, 16, 16384});
  EXPECT_EQ(d.scheduler().max_slice, ZephelSessionLimits{}.scheduler().max_slice);
  EXPECT_EQ(d.stream_window, ZephelSessionLimits{}.stream_window);
}

TEST(ZephelScheduler, SlicesAndAdvance) {
  ZephelSessionLimits limits;
  limits.max_slice = 1000;
  limits.stream_low_water = 256;
  ZephelSession s = active_session(limits);
  const std::uint64_t id = open_stream(s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.queue_stream_data(id, Bytes(2400, static_cast<std::uint8_t>(i))));
  // An 80-byte header, the 8-byte stream id and the payload: 2488 bytes per frame.
  const std::uint64_t frame_len = 80 + 8 + 2400;
  EXPECT_EQ(s.scheduler().stream_buffered(id), 3 * frame_len);

  ByteView slice = s.next_slice();
  // The first slice is capped at max_slice, 1000.
  EXPECT_EQ(slice.size(), 1000u);
  EXPECT_EQ(s.next_slice().data(), slice.data());  // the same until advanced
  ASSERT_TRUE(s.advance(100));
  EXPECT_EQ(s.next_slice().data(), slice.data() + 100);
  // The in-flight chunk is the whole 2488-byte frame, not the 1000-byte slice: after 100 bytes,
  // 2388 remain, so advancing 2488 is refused and advancing 2388 is accepted.
  EXPECT_EQ(error_text(s.advance(frame_len)),
            "attempted to advance an in-flight chunk by 2488 bytes, but only 2388 bytes remain");
  ASSERT_TRUE(s.advance(frame_len - 100));
  // One frame done: two left above the low-water mark, so the stream is blocked.
  EXPECT_EQ(s.scheduler().stream_buffered(id), 2 * frame_len);
  EXPECT_TRUE(s.scheduler().stream_blocked(id));
  EXPECT_EQ(s.scheduler().session_buffered(), 2 * frame_len);
  drain(s);
  EXPECT_FALSE(s.scheduler().stream_blocked(id));
  // With nothing in flight, advancing 1 is refused while advancing 0 succeeds.
  EXPECT_EQ(error_text(s.advance(1)), "attempted to advance an in-flight chunk by 1 bytes, but only 0 bytes remain");
  EXPECT_TRUE(s.advance(0));
}

// Every refusal leaves the session as it was: sequence, windows, counts,
// stream states and ids.
struct Snapshot {
  std::uint64_t sequence, next_id, session_buffered, control_buffered, stream_buffered;
  std::int64_t stream_send, session_send;
  ZephelStreamState state;
  // Defaulted equality lets EXPECT_EQ compare whole snapshots.
  bool operator==(const Snapshot&) const = default;
};

// Requires the stream in both flow control and the stream table; at throws otherwise.
Snapshot snapshot(const ZephelSession& s, std::uint64_t id) {
  return {s.send_sequence,
          s.next_stream_id,
          s.scheduler().session_buffered(),
          s.scheduler().control_buffered(),
          s.scheduler().stream_buffered(id),
          s.flow.stream(id)->send,
          s.flow.session().send,
          s.streams.at(id).state};
}

TEST(ZephelSession, RefusalsLeaveTheSessionUnchanged) {
  struct Row {
    std::string name;
    std::function<void(ZephelSessionLimits&)> limits;
    std::function<ZephelResult<void>(ZephelSession&, std::uint64_t)> act;
    std::string want;
    // Whether the stream must be marked blocked after the refusal.
    bool blocked = false;
    // When set, runs after the setup frames are queued and before the snapshot, so its changes
    // belong to the baseline.
    std::function<void(ZephelSession&, std::uint64_t)> prepare = nullptr;
  };
  const Bytes data(1000, 7);
  // Queues 1000 bytes, more than the 999 or -5 bytes the flow-control rows leave.
  auto send_data = [&](ZephelSession& s, std::uint64_t id) { return s.queue_stream_data(id, data); };
  auto no_limit = [](ZephelSessionLimits&) {};
  // Setup queues a 1088-byte data frame (80 + 8 + 1000) and an 88-byte empty datagram, 1176 in
  // all; so 1176 + 1088 = 2264 exceeds the 2000 session limit, 2 × 1088 = 2176 exceeds the 2000
  // stream limit, the 88-byte fin plus the datagram makes 176 against 150 control bytes, and the
  // open, window-update and GoAway frames add 99, 104 and 94 bytes to 1176.
  const std::vector<Row> rows = {
      {"flow control", no_limit, send_data, "flow control blocked: stream 1 send window is 999 bytes, need 1000",
       false, [](ZephelSession& s, std::uint64_t id) { s.flow.stream(id)->send = 999; }},
      {"session window below zero", no_limit, send_data,
       "flow control blocked: stream 1 send window is -5 bytes, need 1000", false,
       [](ZephelSession& s, std::uint64_t) { s.flow.session().send = -5; }},
      {"session limit on data", [](auto& l) { l.session_buffered = 2000; }, send_data,
       "session buffered bytes 2264 exceeded the configured session limit"},
      {"stream limit on data", [](auto& l) { l.stream_buffered = 2000; }, send_data,
       "stream 1 exceeded the configured write buffer limit with 2176 bytes buffered", true},
      {"control limit on close", [](auto& l) { l.control_buffered = 150; },
       [](ZephelSession& s, std::uint64_t id) { return s.close_stream(id); },
       "session buffered bytes 176 exceeded the configured session limit"},
      {"session limit on open", [](auto& l) { l.session_buffered = 1200; },
       [](ZephelSession& s, std::uint64_t) {
         auto r = s.queue_stream_open(ZephelStreamKind::Tcp, 5, as_bytes("x"));
         return r ? ZephelResult<void>{} : zephel_fail(r.error());
       },
       "session buffered bytes 1275 exceeded the configured session limit"},
      {"session limit on ping", [](auto& l) { l.session_buffered = 1200; },
       [](ZephelSession& s, std::uint64_t) {
         const ZephelWindowUpdate u{0, 1};
         return s.queue_window_updates({&u, 1});
       },
       "session buffered bytes 1280 exceeded the configured session limit"},
      {"session limit on go_away", [](auto& l) { l.session_buffered = 1200; },
       [](ZephelSession& s, std::uint64_t) { return s.go_away(); },
       "session buffered bytes 1270 exceeded the configured session limit"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ZephelSessionLimits limits;
    row.limits(limits);
    ZephelSession s = active_session(limits);
    const std::uint64_t id = open_stream(s);
    // One frame of the stream already queued, and one of control.
    ASSERT_TRUE(s.queue_stream_data(id, data));
    ASSERT_TRUE(s.queue_datagram(id, {}));
    if (row.prepare) row.prepare(s, id);
    const Snapshot before = snapshot(s, id);
    EXPECT_EQ(error_text(row.act(s, id)), row.want);
    // Sequence, next id, buffered counts, windows and stream state are all as before the refusal.
    EXPECT_EQ(snapshot(s, id), before);
    EXPECT_EQ(s.state, ZephelSessionState::Active);
    EXPECT_EQ(s.scheduler().stream_blocked(id), row.blocked);
    // Exactly the two setup frames remain, so the refused action queued nothing.
    EXPECT_EQ(drain(s).size(), 2u);
  }
}

TEST(ZephelError, DisplayTexts) {
  using K = ZephelError::Kind;
  const std::vector<std::pair<ZephelError, std::string>> rows = {
      {ZephelError::invalid_magic(kZephelMagic, {'T', 'L', 'S', 0}), "invalid magic: expected [90, 80, 72, 49], got [84, 76, 83, 0]"},
      {ZephelError::unsupported_version(2), "unsupported Zephel version 2"},
      {ZephelError::unknown_message_type(0xab), "unknown Zephel message type 0xab"},
      {ZephelError::truncated(8, 3), "frame is truncated: need at least 8 bytes, got 3"},
      {ZephelError::invalid_header_length(12, 80), "invalid header length 12, minimum is 80"},
      {ZephelError::invalid_total_length(80, 5, 84), "invalid total frame length: header 80, body 5, total 84"},
      {ZephelError::field_too_long("tlv.value"), "field tlv.value exceeds the protocol length limit"},
      {ZephelError::invalid_tlv(3), "invalid tlv encoding at extension index 3"},
      {ZephelError::extension_count_mismatch(1, 2), "extension count mismatch: expected 1, parsed 2"},
      {ZephelError(K::BodyTooLong), "message body length exceeds u32::MAX"},
      {ZephelError(K::MissingKeyMaterial), "header is missing required key material"},
      {ZephelError::unknown_key_id(4000000000u), "unknown key id 4000000000"},
      {ZephelError(K::AuthenticationFailed), "authentication failed"},
      {ZephelError(K::ReplayDetected), "replay detected for the current frame"},
      {ZephelError::unknown_stream(18446744073709551615ull), "unknown stream 18446744073709551615"},
      {ZephelError::invalid_stream_id_parity(4), "invalid stream ID parity: client must use odd IDs, got 4"},
      {ZephelError::invalid_session_state("Closed", "Active"), "invalid session state transition from Closed to Active"},
      {ZephelError::invalid_stream_transition(5, "Open", "sending"), "invalid stream 5 state transition from Open to sending"},
      {ZephelError::session_buffer_limit(9), "session buffered bytes 9 exceeded the configured session limit"},
      {ZephelError::stream_buffer_limit(3, 10), "stream 3 exceeded the configured write buffer limit with 10 bytes buffered"},
      {ZephelError::chunk_advance(5, 4), "attempted to advance an in-flight chunk by 5 bytes, but only 4 bytes remain"},
      {ZephelError::invalid_padding_profile("bad"), "invalid workload padding profile: bad"},
      {ZephelError::invalid_transport_profile("odd"), "invalid Zephel transport profile: odd"},
      {ZephelError::unknown_stream_kind(3), "unknown stream kind 0x03"},
      {ZephelError::unknown_error_code(0x1f), "unknown Zephel error code 0x0000001f"},
      {ZephelError::unknown_go_away_reason(0xdeadbeef), "unknown GoAway reason 0xdeadbeef"},
      {ZephelError::flow_control_blocked(1, -20, 30), "flow control blocked: stream 1 send window is -20 bytes, need 30"},
      {ZephelError(K::KeepaliveTimeout), "keepalive timeout: no Pong received within the configured timeout"},
      {ZephelError::resume_failed("expired"), "session resume failed: expired"},
  };
  // Rows follow Kind order: row i must have kind value i, so a new kind needs a row in its place
  // and an updated count.
  ASSERT_EQ(rows.size(), 29u);  // every variant
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first.kind()), i);
    EXPECT_EQ(rows[i].first.to_string(), rows[i].second);
  }
  // ZephelCarrierError prefixes a wrapped protocol error or I/O error, and has its own text for a
  // carrier closed mid-frame.
  EXPECT_EQ(ZephelCarrierError(ZephelError::truncated(51, 50)).to_string(),
            "carrier protocol error: frame is truncated: need at least 51 bytes, got 50");
  EXPECT_EQ(ZephelCarrierError(IoError(IoErrorKind::BrokenPipe, "gone")).to_string(), "carrier I/O error: gone");
  EXPECT_EQ(ZephelCarrierError(ZephelCarrierError::Closed{}).to_string(),
            "carrier closed before a complete frame was received");
}

}  // namespace
}  // namespace quorb::protocol::zephel
