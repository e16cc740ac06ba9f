/*
 * Tests the CoilPath frame codec and the JSON message codecs layered on it. From the golden bytes
 * and the header helper, a frame is a 22-byte header followed by the payload: a type byte, a flags
 * byte, an 8-byte stream id, an 8-byte sequence and a 4-byte big-endian payload length at offset
 * 18. The encoder, the single-frame decoder and the multi-frame splitter all share one payload
 * limit and one set of accepted types. Message encoders build typed frames, and the decoders check
 * the frame type before parsing the JSON payload. The tests compare results through err(), so an
 * "ok" and each error appear as one string.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/coilpath/frame.h"
#include "protocol/coilpath/messages.h"
#include "protocol/coilpath/messages_testing.h"

namespace quorb::protocol::coilpath {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(ByteView b) { return std::string(as_chars(b)); }

// Wraps the fallible frame factory so that any construction failure shows up as a test failure
// right where the frame is built.
CoilPathFrame make(CoilPathFrameType t, std::uint64_t id, std::uint64_t seq, Bytes payload) {
  auto f = CoilPathFrame::make(t, id, seq, std::move(payload));
  EXPECT_TRUE(f);
  return *f;
}

// Builds a zeroed 22-byte header with only the type byte and the big-endian length set, so flags,
// stream id and sequence are all 0.
Bytes header(std::uint8_t type, std::uint32_t len) {
  Bytes h(22, 0);
  h[0] = type;
  store_be32(h.data() + 18, len);
  return h;
}

// Folds a success or failure into one string, so a case table can hold "ok" and error texts side
// by side.
std::string err(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

TEST(CoilPathFrame, GoldenClientHelloFrame) {
  auto enc = coilpath_encode_frame(make(CoilPathFrameType::ClientHello, 0, 7, bytes("abc")), COILPATH_MAX_PAYLOAD_LEN);
  ASSERT_TRUE(enc);
  // Reading the expected hex: type 0x01, flags 0x00, stream id 0 in 8 bytes, sequence 7 in 8
  // bytes, length 3 in 4 bytes, then "abc". That gives 22 + 3 = 25 bytes.
  EXPECT_EQ(hex_encode(**enc), "0100" "0000000000000000" "0000000000000007" "00000003" "616263");
  EXPECT_EQ((*enc)->size(), 25u);

  auto dec = coilpath_decode_frame(**enc, COILPATH_MAX_PAYLOAD_LEN);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->sequence, 7u);
  EXPECT_EQ(str(dec->payload_view()), "abc");
}

TEST(CoilPathFrame, DecodeBoundariesAndTypes) {
  // A 21-byte input is one byte short of the header, and it is refused before the type or length
  // is looked at.
  EXPECT_EQ(err(coilpath_decode_frame(Bytes(21, 1), 100)), "MalformedFrame: frame header too short");
  auto empty = coilpath_decode_frame(header(0x11, 0), 100);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->length, 0u);
  EXPECT_TRUE(empty->payload_view().empty());

  // Each listed byte is refused as a type even with a valid zero length. The next loop lists every
  // type accepted here, including the reserved 0x7F.
  for (std::uint8_t bad : {0x00, 0x05, 0x0F, 0x16, 0x21, 0x7E, 0xFF}) {
    EXPECT_EQ(err(coilpath_decode_frame(header(bad, 0), 100)), "UnsupportedFrame: unsupported frame type") << int(bad);
  }
  for (std::uint8_t ok : {0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x20, 0x7F}) {
    auto f = coilpath_decode_frame(header(ok, 0), 100);
    ASSERT_TRUE(f) << int(ok);
    EXPECT_EQ(static_cast<std::uint8_t>(f->frame_type), ok);
  }
  // Flags are kept as they arrive.
  Bytes flagged = header(0x11, 0);
  // The flags byte sits at offset 1 and the decoder passes it through without checking it.
  flagged[1] = 0xA5;
  EXPECT_EQ(coilpath_decode_frame(flagged, 100)->flags, 0xA5);
}

TEST(CoilPathFrame, PayloadLimitInEncoderDecoderAndSplitter) {
  const std::size_t limit = COILPATH_MAX_PAYLOAD_LEN;
  // Both sides of the limit go through all three paths. Exactly limit bytes passes, and limit + 1
  // fails in the encoder, the decoder and the splitter with the same error.
  for (std::size_t n : {limit, limit + 1}) {
    Bytes wire = header(0x11, static_cast<std::uint32_t>(n));
    wire.resize(22 + n, 'x');
    // The wire form carries a 22-byte header plus n payload bytes, so the decoder and splitter see
    // a complete frame whose only fault is its size.
    const bool ok = n == limit;
    auto enc = coilpath_encode_frame(make(CoilPathFrameType::StreamData, 1, 1, Bytes(n, 'x')), limit);
    auto dec = coilpath_decode_frame(wire, limit);
    auto split = coilpath_split_frames(wire, limit);
    EXPECT_EQ(err(enc), ok ? "ok" : "FrameTooLarge: frame payload too large");
    EXPECT_EQ(err(dec), ok ? "ok" : "FrameTooLarge: frame payload too large");
    EXPECT_EQ(err(split), ok ? "ok" : "FrameTooLarge: frame payload too large");
  }
  // The stored length field (4) disagrees with the real payload size (3), and the encoder refuses
  // to write it.
  CoilPathFrame lying = make(CoilPathFrameType::StreamData, 1, 1, bytes("abc"));
  lying.length = 4;
  EXPECT_EQ(err(coilpath_encode_frame(lying, limit)), "MalformedFrame: payload length mismatch");
}

TEST(CoilPathFrame, SplitErrorsAndPrecedence) {
  Bytes one = header(0x11, 2);
  one.push_back('h');
  one.push_back('i');
  // one is a 24-byte frame holding "hi". With one byte added, decode sees a length mismatch, while
  // split reads the extra byte as the start of a second frame header that never completes.
  Bytes extra = one;
  extra.push_back(0);
  EXPECT_EQ(err(coilpath_decode_frame(extra, 100)), "MalformedFrame: frame payload length mismatch");
  EXPECT_EQ(err(coilpath_split_frames(extra, 100)), "MalformedFrame: trailing partial frame header");
  // Cutting the frame to 23 bytes leaves one payload byte missing. Decode reports a mismatch and
  // split reports a partial payload.
  EXPECT_EQ(err(coilpath_decode_frame(ByteView(one).first(23), 100)), "MalformedFrame: frame payload length mismatch");
  EXPECT_EQ(err(coilpath_split_frames(ByteView(one).first(23), 100)), "MalformedFrame: trailing partial frame payload");
  // The length is checked before the type.
  EXPECT_EQ(err(coilpath_split_frames(header(0x00, 101), 100)), "FrameTooLarge: frame payload too large");
  EXPECT_EQ(err(coilpath_split_frames(header(0x00, 0), 100)), "UnsupportedFrame: unsupported frame type");
  Bytes good_then_bad = one;
  put_bytes(good_then_bad, header(0x05, 0));
  // A valid frame followed by a bad one fails the whole split, and no partial list is returned.
  EXPECT_EQ(err(coilpath_split_frames(good_then_bad, 100)), "UnsupportedFrame: unsupported frame type");
  // Empty input splits into an empty list, not an error.
  EXPECT_TRUE(coilpath_split_frames({}, 100)->empty());
}

TEST(CoilPathFrame, SplitKeepsOrderAndFields) {
  Bytes wire;
  CoilPathFrame a = make(CoilPathFrameType::StreamData, 5, 9, bytes("one"));
  // The maximum 64-bit stream id, a reserved type, non-zero flags and an empty payload all survive
  // an encode and split round trip.
  CoilPathFrame b = make(CoilPathFrameType::Reserved7F, 0xFFFFFFFFFFFFFFFFull, 1, {});
  b.flags = 3;
  put_bytes(wire, **coilpath_encode_frame(a, 100));
  put_bytes(wire, **coilpath_encode_frame(b, 100));
  auto frames = coilpath_split_frames(wire, 100);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].stream_id, 5u);
  EXPECT_EQ((*frames)[0].sequence, 9u);
  EXPECT_EQ(str((*frames)[0].payload_view()), "one");
  EXPECT_EQ((*frames)[1].frame_type, CoilPathFrameType::Reserved7F);
  EXPECT_EQ((*frames)[1].stream_id, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ((*frames)[1].flags, 3);
}

TEST(CoilPathErrorCode, NamesAndLabels) {
  EXPECT_EQ(error_code_name(CoilPathErrorCode::FlowControlViolation), "FlowControlViolation");
  EXPECT_EQ(error_code_label(CoilPathErrorCode::QuotaExceeded), "quota_exceeded");
  // An unknown code value falls back to the "internal" label, but error_code_from_value gives no
  // result for it. to_string formats as "Name: message".
  EXPECT_EQ(error_code_label(static_cast<CoilPathErrorCode>(0x1234)), "internal");
  EXPECT_EQ(error_code_from_value(0x4001), CoilPathErrorCode::SessionClosed);
  EXPECT_FALSE(error_code_from_value(0x1234));
  EXPECT_EQ((CoilPathError{"x", CoilPathErrorCode::Ok}).to_string(), "Ok: x");
}

// ---- messages ----

std::string nums(std::size_t n, int value) {
  // Produces a JSON array text of n copies of value, e.g. nums(3, 0) is "[0,0,0]".
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

CoilPathSessionIdentity identity() {
  CoilPathSessionIdentity id;
  // The auth id mixes a quote, a backslash, the short-escape controls, raw 0x01 and 0x1f, a slash,
  // DEL and a two-byte UTF-8 sequence, to pin each escaping rule.
  id.auth_id = "user:\"q\"\\ \b\t\n\f\r\x01\x1f/\x7f\xc3\xa9";
  id.capabilities = {"traffic_flush", "x"};
  id.client_nonce.fill(0);
  // The largest uint64 value, to show the timestamp is printed as an exact integer.
  id.timestamp_ms = 18446744073709551615ull;
  id.device_id_hash.fill(255);
  id.profile_digest.fill(7);
  return id;
}

TEST(CoilPathMessages, ClientHelloByteForByte) {
  auto f = encode_client_hello_frame(ClientHello::from_identity(identity()), 4);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_type, CoilPathFrameType::ClientHello);
  EXPECT_EQ(f->stream_id, 0u);
  EXPECT_EQ(f->sequence, 4u);
  EXPECT_EQ(f->flags, 0);
  EXPECT_EQ(str(f->payload_view()),
            R"({"version":{"current":1,"min":1},"auth_id":"user:\"q\"\\ \b\t\n\f\r\u0001\u001f/)"
            "\x7f\xc3\xa9"
            R"(","client_nonce":)" + nums(16, 0) + R"(,"timestamp_ms":18446744073709551615,"device_id_hash":)" +
                nums(32, 255) + R"(,"profile_digest":)" + nums(32, 7) + R"(,"capabilities":["traffic_flush","x"]})");

  // A default identity still encodes. Its auth id is empty, its nonce array starts with 0 and its
  // capabilities list is empty.
  CoilPathSessionIdentity bare;
  auto g = encode_client_hello_frame(ClientHello::from_identity(bare), 0);
  EXPECT_TRUE(str(g->payload_view()).starts_with(R"({"version":{"current":1,"min":1},"auth_id":"","client_nonce":[0,)"));
  EXPECT_TRUE(str(g->payload_view()).ends_with(R"(,"capabilities":[]})"));
}

TEST(CoilPathMessages, OpenStreamFrame) {
  // The frame's stream id comes from the flow id 9, and the kind is written by name with the
  // target bytes as a number array.
  auto f = encode_open_stream_frame({9, StreamKind::Control, {1, 0, 255}}, 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream_id, 9u);
  EXPECT_EQ(f->frame_type, CoilPathFrameType::OpenStream);
  EXPECT_EQ(str(f->payload_view()), R"({"meta":{"flow_id":9,"kind":"Control","encrypted_target_meta":[1,0,255]}})");
  auto u = encode_open_stream_frame({1, StreamKind::UdpDatagram, {}}, 2);
  EXPECT_EQ(str(u->payload_view()), R"({"meta":{"flow_id":1,"kind":"UdpDatagram","encrypted_target_meta":[]}})");
}

// Sixteen 1s give a session id of the right length that is also non-zero, so it passes both
// decoding and validation.
const std::string kSid = nums(16, 1);
// The tail is spliced in just before the closing brace. session and epoch replace their raw JSON
// values, so malformed values can be injected.
std::string server_hello(std::string_view tail = "", std::string session = kSid, std::string epoch = "1") {
  return R"({"session_id":)" + session + R"(,"epoch":)" + epoch + R"(,"server_nonce":)" + nums(16, 2) +
         R"(,"initial_connection_window":65535,"initial_stream_window":1)" + std::string(tail) + "}";
}

CoilPathFrame frame_of(CoilPathFrameType t, std::string_view json) { return make(t, 0, 1, bytes(json)); }

TEST(CoilPathMessages, ServerHelloDecoding) {
  struct Case {
    std::string json;
    bool ok;
  };
  std::string token4096 = nums(4096, 1);
  // The decoder takes either an object or a six-slot positional array. It rejects wrong-length or
  // base64 ids, unknown or duplicate keys, non-integer, negative or overflowing numbers,
  // out-of-range bytes, trailing text, missing keys and empty input.
  const Case cases[] = {
      {server_hello(), true},
      {server_hello(R"(,"resume_token":null)"), true},
      {server_hello(R"(,"resume_token":[9])"), true},
      {" \n" + server_hello() + "\t ", true},
      {"[" + kSid + ",1," + nums(16, 2) + ",1,1,null]", true},  // array form
      {"[" + kSid + ",1," + nums(16, 2) + ",1,1]", false},       // the optional member keeps its slot
      {server_hello("", nums(15, 1)), false},
      {server_hello("", nums(17, 1)), false},
      {server_hello("", R"("AAAAAAAAAAAAAAAAAAAAAA==")"), false},
      {server_hello(R"(,"extra":1)"), false},
      {server_hello(R"(,"epoch":2)"), false},  // duplicate
      {server_hello("", kSid, "1.0"), false},
      {server_hello("", kSid, "-1"), false},
      {server_hello("", kSid, "18446744073709551616"), false},
      {server_hello("", nums(15, 1).replace(1, 1, "256,1")), false},
      {server_hello() + "x", false},
      {R"({"session_id":)" + kSid + "}", false},  // missing keys
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = decode_server_hello_frame(frame_of(CoilPathFrameType::ServerHello, c.json));
    EXPECT_EQ(err(r), c.ok ? "ok" : "MalformedFrame: server hello payload decoding failed") << c.json;
  }
  // A valid payload in a frame of the wrong type is refused by type before any JSON is read.
  EXPECT_EQ(err(decode_server_hello_frame(frame_of(CoilPathFrameType::GoAway, server_hello()))),
            "UnsupportedFrame: expected server hello frame");
  // A 4096-element resume token decodes. The validation test below shows 4096 is the largest
  // length accepted.
  auto token = decode_server_hello_frame(frame_of(CoilPathFrameType::ServerHello, server_hello(R"(,"resume_token":)" + token4096)));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->resume_token->size(), 4096u);
}

// Every case decodes; only validate_server_hello differs. Checks run in the order session id,
// epoch, nonce, windows, token, so a zero session id and a zero epoch report only the session id.
TEST(CoilPathMessages, ServerHelloValidationOrder) {
  const std::string zero = nums(16, 0);
  struct Case {
    std::string json;
    std::string result;
  };
  const Case cases[] = {
      {server_hello(), "ok"},
      {server_hello("", zero), "MalformedFrame: session id"},
      {server_hello("", kSid, "0"), "MalformedFrame: server hello epoch must be non-zero"},
      {server_hello("", zero, "0"), "MalformedFrame: session id"},
      {R"({"session_id":)" + kSid + R"(,"epoch":1,"server_nonce":)" + zero +
           R"(,"initial_connection_window":1,"initial_stream_window":1})",
       "MalformedFrame: server nonce"},
      {R"({"session_id":)" + kSid + R"(,"epoch":1,"server_nonce":)" + kSid +
           R"(,"initial_connection_window":0,"initial_stream_window":1})",
       "MalformedFrame: server hello initial windows must be non-zero"},
      {server_hello(R"(,"resume_token":[])"), "MalformedFrame: invalid resume token length"},
      {server_hello(R"(,"resume_token":)" + nums(4096, 0)), "ok"},
      {server_hello(R"(,"resume_token":)" + nums(4097, 0)), "MalformedFrame: invalid resume token length"},
  };
  for (const auto& c : cases) {
    auto hello = decode_server_hello_frame(frame_of(CoilPathFrameType::ServerHello, c.json));
    ASSERT_TRUE(hello) << c.json;
    EXPECT_EQ(err(validate_server_hello(*hello)), c.result) << c.json;
  }
}

TEST(CoilPathMessages, GoAwayDecoding) {
  struct Case {
    std::string json;
    std::string result;
  };
  // Reason and error code may be a bare name or a one-key object with null. A three-slot array is
  // also accepted. Numeric codes, unknown names, a missing field and a non-null variant value all
  // fail.
  const Case cases[] = {
      {R"({"reason":"Maintenance","error_code":"SessionClosed","drain_timeout_ms":5})", "ok"},
      {R"({"reason":{"Reload":null},"error_code":{"Ok":null},"drain_timeout_ms":0})", "ok"},
      {R"(["ProtocolError","ProfileMismatch",0])", "ok"},
      {R"({"reason":"Maintenance","error_code":4097,"drain_timeout_ms":5})", "bad"},
      {R"({"reason":1,"error_code":"Ok","drain_timeout_ms":5})", "bad"},
      {R"({"reason":"Later","error_code":"Ok","drain_timeout_ms":5})", "bad"},
      {R"({"reason":"Reload","error_code":"Fine","drain_timeout_ms":5})", "bad"},
      {R"({"reason":"Reload","error_code":"Ok"})", "bad"},
      {R"({"reason":{"Reload":1},"error_code":"Ok","drain_timeout_ms":5})", "bad"},
  };
  for (const auto& c : cases) {
    auto r = decode_goaway_frame(frame_of(CoilPathFrameType::GoAway, c.json));
    EXPECT_EQ(err(r), c.result == "ok" ? "ok" : "MalformedFrame: goaway payload decoding failed") << c.json;
  }
  auto g = decode_goaway_frame(frame_of(CoilPathFrameType::GoAway, cases[0].json));
  EXPECT_EQ(g->reason, GoAwayReason::Maintenance);
  EXPECT_EQ(g->error_code, CoilPathErrorCode::SessionClosed);
  EXPECT_EQ(g->drain_timeout_ms, 5u);
  EXPECT_EQ(err(decode_goaway_frame(frame_of(CoilPathFrameType::ServerHello, cases[0].json))),
            "UnsupportedFrame: expected goaway frame");
  // Re-encoding the decoded first case reproduces it exactly, so the canonical form uses bare
  // names.
  EXPECT_EQ(str(goaway_json(*g)), cases[0].json);
}

TEST(CoilPathMessages, DatagramFrames) {
  // Builds a Datagram frame for flow 1 with the given packet id and n bytes of 'a'.
  const auto dg = [](std::uint64_t packet, std::size_t n) {
    return make(CoilPathFrameType::Datagram, 1, 3, datagram_json(1, packet, Bytes(n, 'a')));
  };
  // Non-Datagram frames are skipped even when their payload is junk, so only two results come
  // back. The 1200-byte payload is accepted.
  std::vector<CoilPathFrame> reply = {frame_of(CoilPathFrameType::ServerHello, server_hello()), dg(7, 3),
                                      frame_of(CoilPathFrameType::GoAway, "junk"), dg(8, 1200)};
  auto got = decode_datagram_frames(reply);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].packet_id, 7u);
  EXPECT_EQ((*got)[1].payload.size(), 1200u);
  EXPECT_TRUE(decode_datagram_frames({frame_of(CoilPathFrameType::ServerHello, "")})->empty());
  // 1201 bytes is one over the datagram payload limit, and the whole call fails.
  EXPECT_EQ(err(decode_datagram_frames({dg(1, 1201)})), "FrameTooLarge: datagram payload too large");
  // One malformed datagram after a good one fails the whole batch.
  EXPECT_EQ(err(decode_datagram_frames({dg(1, 1), frame_of(CoilPathFrameType::Datagram, R"({"flow_id":1})")})),
            "MalformedFrame: datagram payload decoding failed");
}

TEST(CoilPathMessages, StreamDataDirectPathAgreesWithTypedRecords) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // The empty payload, a single zero and every byte value 0 to 255 go through both the direct
  // writer and the generic typed path. The outputs must be identical and must parse back to the
  // same message.
  for (const Bytes& payload : {Bytes{}, Bytes{0}, all}) {
    StreamData msg{18446744073709551615ull, 2, payload};
    const Bytes direct = stream_data_json(msg.flow_id, msg.seq, payload);
    EXPECT_EQ(direct, stream_data_json_generic(msg));
    EXPECT_EQ(parse_stream_data(direct), msg);
  }
  EXPECT_EQ(str(stream_data_json(1, 2, Bytes{0, 10, 255})), R"({"flow_id":1,"seq":2,"payload":[0,10,255]})");
  // Other spellings of the same message go the typed-record way; faults fail both ways.
  const char* same[] = {
      R"( {"seq":2, "flow_id":1, "payload":[0, 10, 255]} )",
      R"([1,2,[0,10,255]])",
  };
  for (const char* s : same) {
    EXPECT_EQ(parse_stream_data(bytes(s)), (StreamData{1, 2, {0, 10, 255}})) << s;
  }
  const char* bad[] = {
      R"({"flow_id":1,"seq":2,"payload":[256]})",   R"({"flow_id":1,"seq":2,"payload":[01]})",
      R"({"flow_id":1,"seq":2,"payload":[1.5]})",   R"({"flow_id":1,"seq":2.0,"payload":[]})",
      R"({"flow_id":1,"seq":2,"payload":[],"x":0})", R"({"flow_id":1,"seq":2,"seq":3,"payload":[]})",
      R"({"flow_id":1,"seq":2,"payload":"AAE="})",  R"({"flow_id":1,"seq":2,"payload":[1,]})",
      R"({"flow_id":01,"seq":2,"payload":[]})",     R"({"flow_id":1,"seq":2,"payload":[1]}x)",
      R"({"flow_id":1,"seq":18446744073709551616,"payload":[]})",
  };
  // Each bad spelling must be refused by both the direct parser and the generic one, so neither
  // path is looser.
  for (const char* s : bad) {
    EXPECT_FALSE(parse_stream_data(bytes(s))) << s;
    EXPECT_FALSE(parse_stream_data_generic(bytes(s))) << s;
  }
}

TEST(CoilPathMessages, CloseStreamAndNesting) {
  // The code is written as a plain number (0x3001 = 12289) and must fit 16 bits. 65535 passes,
  // while 65536 and a name string fail.
  EXPECT_EQ(str(close_stream_json({3, 0x3001})), R"({"flow_id":3,"code":12289})");
  EXPECT_EQ(parse_close_stream(bytes(R"({"flow_id":3,"code":65535})"))->code, 65535);
  EXPECT_FALSE(parse_close_stream(bytes(R"({"flow_id":3,"code":65536})")));
  EXPECT_FALSE(parse_close_stream(bytes(R"({"flow_id":3,"code":"QuotaExceeded"})")));
  // Nesting beyond the reader's limit is refused, not recursed into.
  std::string deep(200, '[');
  EXPECT_FALSE(parse_close_stream(bytes(R"({"flow_id":)" + deep)));
  EXPECT_FALSE(parse_stream_data(bytes(R"({"flow_id":1,"seq":1,"payload":)" + deep + std::string(200, ']') + "}")));
}

}  // namespace
}  // namespace quorb::protocol::coilpath
