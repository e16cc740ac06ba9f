#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/zephel/codec.h"
#include "zephel_test_util.h"

namespace quorb::protocol::zephel {
namespace {

using namespace test;

const Bytes kKey = test_key();

Bytes frame_bytes(ZephelMessageType type, std::vector<ZephelExtension> exts = {}, std::string_view body = "hello") {
  return encode_or_die(test_frame(type, std::move(exts)), as_bytes(body), kKey);
}

// Rewrites the header field at offset and the tag, so that only the change
// under test is wrong.
Bytes with_byte(Bytes b, std::size_t offset, std::uint8_t v) {
  b[offset] = v;
  return b;
}

struct DecodeCase {
  std::string name;
  std::function<Bytes()> input;
  std::string outcome;  // "incomplete", "frame" or the error text
  std::size_t left = 0;  // bytes still buffered afterwards
  std::function<void(const ZephelFrame&)> check = nullptr;
};

std::string outcome_of(const ZephelResult<std::optional<ZephelFrame>>& r) {
  if (!r) return r.error().to_string();
  return *r ? "frame" : "incomplete";
}

TEST(ZephelCodec, EdgeTable) {
  const Bytes plain = frame_bytes(ZephelMessageType::StreamData, {}, "hello");
  const std::vector<DecodeCase> cases = {
      {"no extensions: header 80, tag at 48", [&] { return plain; }, "frame", 0,
       [&](const ZephelFrame& f) {
         EXPECT_EQ(f.header_len, 80);
         EXPECT_EQ(f.tag_offset, 48u);
         EXPECT_EQ(f.payload_len, 5u);
         EXPECT_EQ(as_chars(f.body), "hello");
         EXPECT_EQ(f.key_id, 7u);
         EXPECT_EQ(f.session_id, test_session_id());
         EXPECT_EQ(f.nonce, nonce_for(1));
         EXPECT_TRUE(verify_frame_tag(f, kKey));
       }},
      {"one window update: header 96",
       [] {
         std::vector<ZephelExtension> exts;
         const ZephelWindowUpdate u{3, 4096};
         encode_window_update_extensions({&u, 1}, exts);
         return frame_bytes(ZephelMessageType::Ping, std::move(exts));
       },
       "frame", 0,
       [](const ZephelFrame& f) {
         EXPECT_EQ(f.header_len, 96);
         EXPECT_EQ(f.tag_offset, 64u);
         ASSERT_EQ(f.extensions.size(), 1u);
         EXPECT_EQ(f.extensions[0].ext_type, kExtWindowUpdate);
         EXPECT_EQ(hex_encode(f.extensions[0].value), "000000000000000300001000");
       }},
      {"extensions 6, 4, 6 are written 4, 6, 6",
       [] { return frame_bytes(ZephelMessageType::Ping, {ext(6, "first"), ext(4, "pad"), ext(6, "second")}); },
       "frame", 0,
       [](const ZephelFrame& f) {
         ASSERT_EQ(f.extensions.size(), 3u);
         EXPECT_EQ(f.extensions[0].ext_type, 4);
         EXPECT_EQ(as_chars(f.extensions[0].value), "pad");
         EXPECT_EQ(f.extensions[1].ext_type, 6);
         EXPECT_EQ(as_chars(f.extensions[1].value), "first");
         EXPECT_EQ(f.extensions[2].ext_type, 6);
         EXPECT_EQ(as_chars(f.extensions[2].value), "second");
         EXPECT_EQ(f.header_len, 80 + 7 + 9 + 10);
       }},
      {"13 bytes with a wrong magic are incomplete",
       [&] { return with_byte(Bytes(plain.begin(), plain.begin() + 13), 0, 'X'); }, "incomplete", 13},
      {"14 bytes with a wrong magic are refused", [&] { return with_byte(Bytes(plain.begin(), plain.begin() + 14), 0, 'X'); },
       "invalid magic: expected [90, 80, 72, 49], got [88, 80, 72, 49]", 14},
      {"a whole frame less one byte is incomplete", [&] { return Bytes(plain.begin(), plain.end() - 1); }, "incomplete",
       plain.size() - 1},
      {"one and a half frames: the first, the rest stays",
       [&] {
         Bytes b = plain;
         b.insert(b.end(), plain.begin(), plain.begin() + plain.size() / 2);
         return b;
       },
       "frame", plain.size() / 2},
      {"type 0 is refused", [&] { return with_byte(plain, 5, 0); }, "unknown Zephel message type 0x00", 0},
      {"type 13 is refused", [&] { return with_byte(plain, 5, 13); }, "unknown Zephel message type 0x0d", 0},
      {"type 11 decodes", [&] { return with_byte(plain, 5, 11); }, "frame", 0,
       [](const ZephelFrame& f) { EXPECT_EQ(static_cast<int>(f.message_type), 11); }},
      {"version 2", [&] { return with_byte(plain, 4, 2); }, "unsupported Zephel version 2", 0},
      {"header_len 79", [&] { return with_byte(plain, 9, 79); }, "invalid header length 79, minimum is 80", plain.size()},
      {"count 1 with two extensions",
       [] { return with_byte(frame_bytes(ZephelMessageType::Ping, {ext(4, "a"), ext(6, "b")}), 47, 1); },
       "extension count mismatch: expected 1, parsed 1", 0},
      {"count 3 with two extensions",
       [] { return with_byte(frame_bytes(ZephelMessageType::Ping, {ext(4, "a"), ext(6, "b")}), 47, 3); },
       "invalid tlv encoding at extension index 2", 0},
      {"extension value running into the tag",
       [] { return with_byte(frame_bytes(ZephelMessageType::Ping, {ext(4, "abc")}), 51, 4); },
       "invalid tlv encoding at extension index 0", 0},
      {"errors after the split keep the next frame",
       [&] {
         Bytes b = with_byte(plain, 5, 0);
         b.insert(b.end(), plain.begin(), plain.end());
         return b;
       },
       "unknown Zephel message type 0x00", plain.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZephelRecvBuffer buf(64);
    buf.append(c.input());
    auto r = zephel_decode_frame(buf);
    EXPECT_EQ(outcome_of(r), c.outcome);
    EXPECT_EQ(buf.size(), c.left);
    if (r && *r && c.check) c.check(**r);
  }
}

TEST(ZephelCodec, EveryCoveredByteChangesTheTag) {
  const Bytes key = kKey;
  const Bytes good = frame_bytes(ZephelMessageType::StreamData, {ext(4, "pp"), ext(300, "fake")}, "body bytes");
  const std::size_t header_len = load_be16(good.data() + 8);
  const std::size_t tag_at = header_len - 32;
  std::size_t decoded = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (i >= tag_at && i < header_len) continue;  // the tag itself
    // Length fields moved would make another frame; the decoder refuses it or
    // reads other bounds, and verification must still fail when it decodes.
    Bytes b = good;
    b[i] ^= 0x01;
    ZephelRecvBuffer buf;
    buf.append(b);
    auto r = zephel_decode_frame(buf);
    if (r && *r) {
      ++decoded;
      EXPECT_FALSE(verify_frame_tag(**r, key)) << "byte " << i;
    }
  }
  // Only the magic, version, header and payload lengths, the extension count
  // and the two extension lengths (17 bytes) can be refused by the decoder.
  EXPECT_GE(decoded, good.size() - 32 - 17);
  ZephelRecvBuffer buf;
  buf.append(good);
  auto r = zephel_decode_frame(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(verify_frame_tag(**r, key));
  EXPECT_FALSE(verify_frame_tag(**r, test_key(0x43)));
  // Flags are covered although nothing reads them.
  ZephelFrame flagged = test_frame(ZephelMessageType::StreamData);
  flagged.flags = 0x8001;
  const Bytes with_flags = encode_or_die(flagged, as_bytes("x"), key);
  Bytes flipped = with_flags;
  flipped[6] = 0;
  buf.append(flipped);
  auto f = zephel_decode_frame(buf);
  ASSERT_TRUE(f && *f);
  EXPECT_FALSE(verify_frame_tag(**f, key));
}

TEST(ZephelCodec, DecodedFramesAreViewsThatOutliveTheBuffer) {
  const Bytes one = frame_bytes(ZephelMessageType::StreamData, {ext(4, "pad")}, "first body");
  const Bytes two = frame_bytes(ZephelMessageType::StreamData, {}, "second body");
  ZephelRecvBuffer buf(one.size() + 10);
  // Byte by byte: incomplete until the last byte of each frame.
  std::vector<ZephelFrame> frames;
  Bytes stream = one;
  stream.insert(stream.end(), two.begin(), two.end());
  for (std::uint8_t b : stream) {
    buf.append({&b, 1});
    auto r = zephel_decode_frame(buf);
    ASSERT_TRUE(r) << r.error().to_string();
    if (*r) frames.push_back(std::move(**r));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(buf.empty());
  for (const auto& f : frames) {
    EXPECT_EQ(f.body.data(), f.wire.data() + f.header_len);  // no copy of the body
    EXPECT_TRUE(verify_frame_tag(f, kKey));
  }
  EXPECT_EQ(as_chars(frames[0].body), "first body");
  EXPECT_EQ(as_chars(frames[0].extensions[0].value), "pad");
  EXPECT_EQ(as_chars(frames[1].body), "second body");
}

TEST(ZephelCodec, EncoderLengthLimits) {
  auto text = [](auto r) { return r ? std::string("ok") : r.error().to_string(); };
  EXPECT_EQ(text(zephel_frame_lengths(std::vector<ZephelExtension>(65536), 0)),
            "field header.extensions exceeds the protocol length limit");
  EXPECT_EQ(text(zephel_frame_lengths({}, 0x1'0000'0000)), "message body length exceeds u32::MAX");
  const Bytes big(65536, 0);
  const Bytes half(40000, 0);
  EXPECT_EQ(text(zephel_frame_lengths(std::vector{ZephelExtension{4, SharedBytes::copy_of(big)}}, 0)),
            "field tlv.value exceeds the protocol length limit");
  const auto two_halves =
      std::vector{ZephelExtension{4, SharedBytes::copy_of(half)}, ZephelExtension{4, SharedBytes::copy_of(half)}};
  EXPECT_EQ(text(zephel_frame_lengths(two_halves, 0)), "field header.header_len exceeds the protocol length limit");
  // The largest header that fits.
  auto top = zephel_frame_lengths(std::vector{ZephelExtension{4, SharedBytes::copy_of(Bytes(65535 - 84, 0))}},
                                  0xffffffff);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->header_len, 65535);
  EXPECT_EQ(top->total_len, 65535ull + 0xffffffffull);

  ZephelFrame v2 = test_frame(ZephelMessageType::Ping);
  v2.version = 2;
  EXPECT_EQ(text(zephel_encode_frame(v2, {}, kKey)), "unsupported Zephel version 2");
  // A chosen magic goes to the first four bytes and the tag covers it.
  auto m = zephel_encode_frame_with_magic(test_frame(ZephelMessageType::ClientOpen), as_bytes("b"), kKey,
                                          {'T', 'L', 'S', '1'});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bytes.size(), 81u);
  EXPECT_EQ(as_chars(ByteView(m->bytes).first(4)), "TLS1");
  EXPECT_EQ(m->tag_offset, 48u);
  const ZephelTag tag = zephel_frame_tag(kKey, ByteView(m->bytes).first(48), ByteView(m->bytes).subspan(80));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), m->bytes.begin() + 48));
}

TEST(ZephelCodec, BodiesAndTheirErrors) {
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  EXPECT_EQ(hex_encode(encode_stream_data_body(9, as_bytes("ab"))), "00000000000000096162");
  const SharedBytes data = SharedBytes::copy_of(encode_stream_data_body(9, as_bytes("ab")));
  auto d = decode_stream_data_body(data);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stream_id, 9u);
  EXPECT_EQ(d->data.data(), data.data() + 8);
  EXPECT_EQ(text(decode_stream_data_body(data.sub(0, 7))), "frame is truncated: need at least 8 bytes, got 7");
  EXPECT_EQ(*decode_u64_body(encode_u64_body(0x0102030405060708)), 0x0102030405060708u);
  EXPECT_EQ(text(decode_u64_body(Bytes(3))), "frame is truncated: need at least 8 bytes, got 3");
  EXPECT_EQ(text(read_u32(Bytes(5), 2)), "frame is truncated: need at least 6 bytes, got 5");
  EXPECT_EQ(text(read_u16(Bytes(5), 9)), "frame is truncated: need at least 11 bytes, got 5");

  auto open = encode_stream_open_body(5, ZephelStreamKind::Tcp, 262144, as_bytes("example.com:443"));
  ASSERT_TRUE(open);
  EXPECT_EQ(hex_encode(*open), "0000000000000005" "01" "00" "0000" "00040000" "000f" + hex_encode(as_bytes("example.com:443")));
  EXPECT_EQ(open->size(), 18u + 15u);
  EXPECT_EQ(text(encode_stream_open_body(5, ZephelStreamKind::Udp, 1, Bytes(65536))),
            "field stream_open.target exceeds the protocol length limit");
  auto client_open = encode_client_open_body(as_bytes("tk"), 56666666, {4194304, 65535, 30000, 60000});
  ASSERT_TRUE(client_open);
  EXPECT_EQ(hex_encode(*client_open),
            "0002746b" "000000000360aa2a" "0000000000000000" "00400000" "0000ffff" "00007530" "0000ea60");
  EXPECT_EQ(text(encode_client_open_body(Bytes(70000), 0, {})),
            "field client_open.ticket_id exceeds the protocol length limit");

  // GoAway bodies.
  const ZephelGoAway g{2, 11, "bye"};
  auto ga = encode_go_away_body(g);
  ASSERT_TRUE(ga);
  EXPECT_EQ(hex_encode(*ga), "00000002000000000000000b0003627965");
  EXPECT_EQ(**decode_go_away_body(*ga), g);
  EXPECT_EQ(text(encode_go_away_body({0, 0, std::string(65536, 'x')})),
            "field go_away.message exceeds the protocol length limit");
  struct Row {
    std::string body_hex, want;
  };
  for (const Row& r : std::vector<Row>{
           {"", "none"},
           {"00000002000000000000000b00", "frame is truncated: need at least 14 bytes, got 13"},
           {"00000005000000000000000b0000", "unknown GoAway reason 0x00000005"},
           {"00000009000000000000000b0000", "unknown GoAway reason 0x00000009"},
           {"00000004000000000000000b000362", "frame is truncated: need at least 17 bytes, got 15"},
           {"00000004000000000000000b0002ff41", "reason 4 last 11 message \xef\xbf\xbd" "A"},
       }) {
    auto got = decode_go_away_body(*hex_decode(r.body_hex));
    std::string s = !got ? got.error().to_string()
                   : !*got ? "none"
                           : "reason " + std::to_string((*got)->reason) + " last " +
                                 std::to_string((*got)->last_stream_id) + " message " + (*got)->message;
    EXPECT_EQ(s, r.want) << r.body_hex;
  }
}

}  // namespace
}  // namespace quorb::protocol::zephel
