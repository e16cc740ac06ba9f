// Padding scheme, settings lines, addresses and frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/anytls/frame.h"
#include "protocol/anytls/padding.h"

namespace quorb::protocol::anytls {
namespace {

// Parses a scheme and returns the sizes for one packet index. A failed parse records a test
// failure and yields an empty list, so a case expecting {} still fails when the scheme text itself
// is bad.
std::vector<std::int32_t> sizes(std::string_view text, std::uint32_t index = 0) {
  auto s = AnyTlsPaddingScheme::parse(text);
  EXPECT_TRUE(s) << text;
  return s ? s->packet_sizes(index) : std::vector<std::int32_t>{};
}

TEST(AnyTlsPaddingScheme, DefaultScheme) {
  EXPECT_EQ(kDefaultPaddingScheme.size(), 137u);
  auto s = AnyTlsPaddingScheme::parse(kDefaultPaddingScheme);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stop, 8u);
  EXPECT_EQ(s->lines.size(), 9u);
  EXPECT_EQ(s->md5_hex, "75cff2ad89aadf5e257059ee571ebe11");
  // Index 0 of the default scheme gives exactly one size of 30, the same amount the auth packet
  // pads with in AuthPacketAndSettings.
  EXPECT_EQ(s->packet_sizes(0), std::vector<std::int32_t>{30});
  // Ranges are drawn at random, so the loop repeats the checks across many draws; fixed entries
  // and check marks must hold on every draw.
  for (int i = 0; i < 50; ++i) {
    auto p3 = s->packet_sizes(3);
    ASSERT_EQ(p3.size(), 2u);
    EXPECT_EQ(p3[0], 9);
    EXPECT_GE(p3[1], 500);
    EXPECT_LE(p3[1], 1000);
    auto p2 = s->packet_sizes(2);
    ASSERT_EQ(p2.size(), 9u);
    EXPECT_EQ(p2[1], kCheckMark);
    EXPECT_EQ(p2[7], kCheckMark);
  }
  // Index 8 equals stop, so an index at or past the stop value gets no sizes.
  EXPECT_TRUE(s->packet_sizes(8).empty());
}

TEST(AnyTlsPaddingScheme, StopValues) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> stop;  // none: the error below
    std::string error;
  };
  const std::string invalid = "invalid 'stop' value in padding scheme";
  const std::string missing = "missing 'stop' in padding scheme";
  // The parser accepts an optional leading plus and the whole 32-bit unsigned range, but no
  // whitespace, hex prefix or value past that range. A key that differs in case or has spaces
  // around the equals sign is not "stop" at all, so the error is the missing one rather than the
  // invalid one.
  const std::vector<Case> cases = {
      {"stop=+8", 8, ""},
      {"stop=4294967295", 4294967295u, ""},
      {"stop=0\n0=30-30", 0, ""},
      {"stop=-1", std::nullopt, invalid},
      {"stop=", std::nullopt, invalid},
      {"stop= 8", std::nullopt, invalid},
      {"stop=8 ", std::nullopt, invalid},
      {"stop=+", std::nullopt, invalid},
      {"stop=4294967296", std::nullopt, invalid},
      {"stop=0x10", std::nullopt, invalid},
      {"Stop=8", std::nullopt, missing},
      {"stop = 8", std::nullopt, missing},
      {"", std::nullopt, missing},
      {"stop=3\r\nstop=x", std::nullopt, invalid},  // the later line wins
  };
  for (const auto& c : cases) {
    auto s = AnyTlsPaddingScheme::parse(c.text);
    if (c.stop) {
      ASSERT_TRUE(s) << c.text;
      EXPECT_EQ(s->stop, *c.stop) << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      // Failing cases compare the exact error text, so changing a message breaks them.
      EXPECT_EQ(s.error(), c.error) << c.text;
    }
  }
}

TEST(AnyTlsPaddingScheme, CrLfGivesTheSameLinesAndAnotherDigest) {
  auto lf = AnyTlsPaddingScheme::parse("stop=2\n0=40-40\n1=5-5\n");
  auto crlf = AnyTlsPaddingScheme::parse("stop=2\r\n0=40-40\r\n1=5-5\r\n");
  ASSERT_TRUE(lf && crlf);
  // Carriage returns are dropped when the text is split into lines, but the digest covers the raw
  // text with them, and text is stored verbatim.
  EXPECT_EQ(lf->lines, crlf->lines);
  // Three lines: stop plus indexes 0 and 1. The trailing line feed adds no empty line.
  EXPECT_EQ(lf->lines.size(), 3u);
  EXPECT_NE(lf->md5_hex, crlf->md5_hex);
  EXPECT_EQ(crlf->packet_sizes(0), std::vector<std::int32_t>{40});
  EXPECT_EQ(crlf->text, "stop=2\r\n0=40-40\r\n1=5-5\r\n");
}

TEST(AnyTlsPaddingScheme, RangesAndCheckMarks) {
  struct Case {
    std::string value;
    std::vector<std::int32_t> want;
  };
  const std::vector<Case> cases = {
      {"c,30-30", {kCheckMark, 30}},
      {"0-0", {}},
      {"-5-10", {}},
      {"abc", {}},
      {"30", {}},
      {" 40 - 40 ", {40}},
      {",,c, ,7-7,", {kCheckMark, 7}},
      {"+3-3,C", {3}},
      {"1-2147483647x", {}},
      {"5-5,0-9,6-6", {5, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(sizes("stop=1\n0=" + c.value), c.want) << c.value;
  // A reversed range still yields one value, drawn between its two bounds, here 100 to 500.
  for (int i = 0; i < 50; ++i) {
    auto v = sizes("stop=1\n0=500-100");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_GE(v[0], 100);
    EXPECT_LE(v[0], 500);
  }
  // Sizes exist only for an index below stop that has its own line. Stop 0 blocks index 0, index 1
  // is not below stop 1, and with stop 2 index 0 has no line.
  EXPECT_TRUE(sizes("stop=0\n0=30-30").empty());
  EXPECT_TRUE(sizes("stop=1\n1=30-30", 1).empty());
  EXPECT_TRUE(sizes("stop=2\n1=30-30", 0).empty());
  // A repeated index keeps the later line.
  EXPECT_EQ(sizes("stop=1\n0=10-10\n0=20-20"), std::vector<std::int32_t>{20});
}

TEST(AnyTlsSettingsLines, Splitting) {
  // Each line is split at its first equals sign only, so "a=b=c" maps a to "b=c". An empty key is
  // kept, a line without an equals sign is dropped, and keys and values are not trimmed. A byte
  // that is not valid UTF-8 becomes U+FFFD, encoded as EF BF BD.
  auto lines = parse_settings_lines(as_bytes("a=b=c\n=empty key\nno equals\r\nk = v\nx=\xff\n"));
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines["a"], "b=c");
  EXPECT_EQ(lines[""], "empty key");
  EXPECT_EQ(lines["k "], " v");
  EXPECT_EQ(lines["x"], "\xEF\xBF\xBD");
  EXPECT_TRUE(parse_settings_lines(as_bytes("\n")).empty());
  // Only the one carriage return right before the line feed is removed.
  EXPECT_EQ(parse_settings_lines(as_bytes("a=1\r\r\n"))["a"], "1\r");
}

TEST(AnyTlsAddress, Encoding) {
  auto hex = [](const AnyTlsDestination& d) {
    auto r = encode_socks_address(d);
    return r ? hex_encode(*r) : "error: " + r.error().to_string();
  };
  // IPv4 encodes as type 01, four address bytes and a big-endian port, 443 being 01bb. A domain
  // encodes as type 03, a length byte and the name, and IPv6 as type 04 and sixteen bytes.
  EXPECT_EQ(hex(AnyTlsDestination::from_host("1.2.3.4", 443)), "0101020304" "01bb");
  EXPECT_EQ(hex(AnyTlsDestination::from_host("example", 80)), "0307" + hex_encode(as_bytes("example")) + "0050");
  EXPECT_EQ(hex(AnyTlsDestination::from_host("::1", 53)), "04" + std::string(30, '0') + "01" "0035");
  // Text that is not exactly an address literal, such as one with a leading space or in brackets,
  // is sent as a domain of its own length.
  EXPECT_EQ(hex(AnyTlsDestination::from_host(" 1.2.3.4", 1)), "0308" + hex_encode(as_bytes(" 1.2.3.4")) + "0001");
  EXPECT_EQ(hex(AnyTlsDestination::from_host("[::1]", 1)).substr(0, 4), "0305");
  // A target already binary encodes as its text does.
  for (const char* host : {"1.2.3.4", "2001:db8::7", "example", "[::1]"})
    EXPECT_EQ(hex(AnyTlsDestination::from_target(net::TargetAddress::from_host(host), 443)),
              hex(AnyTlsDestination::from_host(host, 443)))
        << host;

  auto long_name = encode_socks_address(AnyTlsDestination::from_host(std::string(255, 'a'), 1));
  ASSERT_TRUE(long_name);
  // 255 characters fit: one type byte, one length byte, 255 name bytes and two port bytes make
  // 259. One more character no longer fits the single length byte.
  EXPECT_EQ(long_name->size(), 259u);
  auto too_long = encode_socks_address(AnyTlsDestination::from_host(std::string(256, 'a'), 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(too_long.error().to_string(), "domain name is too long for socks-style encoding");
  auto empty = encode_socks_address(AnyTlsDestination::from_host("", 1));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(empty.error().to_string(), "domain name must not be empty");
}

TEST(AnyTlsFrames, DestinationPayloads) {
  auto tcp = destination_payload(AnyTlsDestination::from_host("1.2.3.4", 443), false);
  ASSERT_TRUE(tcp);
  // A TCP destination payload is just the encoded address.
  EXPECT_EQ(hex_encode(*tcp), "010102030401bb");
  auto udp = destination_payload(AnyTlsDestination::from_host("1.2.3.4", 53), true);
  ASSERT_TRUE(udp);
  // For UDP the address is a 23-byte (0x17) domain with port 0. It is followed by a 01 byte and
  // the real destination, encoded as usual.
  EXPECT_EQ(hex_encode(*udp), "0317" + hex_encode(as_bytes("sp.v2.udp-over-tcp.arpa")) + "0000" "01" "0101020304" "0035");
  EXPECT_EQ(kUdpOverTcpV2Domain.size(), 23u);
}

TEST(AnyTlsFrames, AuthPacketAndSettings) {
  auto def = AnyTlsPaddingScheme::parse(kDefaultPaddingScheme);
  ASSERT_TRUE(def);
  const Bytes packet = build_auth_packet("anytls-pass", *def);
  // The 64 bytes are 32 leading bytes, a two-byte big-endian padding length and that many zero
  // bytes. 0x001e is 30, the size for index 0 of the default scheme.
  ASSERT_EQ(packet.size(), 64u);
  EXPECT_EQ(hex_encode(packet), "0f28d127d4b333d50d6e49d497122965100ec0f5f5e18a70ef8c3796e55eee12" "001e" + std::string(60, '0'));
  auto stop0 = AnyTlsPaddingScheme::parse("stop=0\n0=30-30");
  // With stop 0 no padding is drawn, leaving 32 + 2 bytes.
  EXPECT_EQ(build_auth_packet("anytls-pass", *stop0).size(), 34u);
  auto big = AnyTlsPaddingScheme::parse("stop=1\n0=c,70000-70000");
  const Bytes capped = build_auth_packet("x", *big);
  // A 70000 padding request is capped at 65535, the most the two-byte length holds, so the length
  // field reads ffff. The check mark in front adds no bytes.
  EXPECT_EQ(capped.size(), 34u + 65535u);
  EXPECT_EQ(hex_encode(ByteView(capped).subspan(32, 2)), "ffff");

  auto lines = parse_settings_lines(as_bytes(settings_payload(*def)));
  // The settings payload carries exactly three keys, and its md5 entry is the scheme's own digest.
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines["v"], "2");
  EXPECT_EQ(lines["client"], "quorb-anytls/0.1");
  EXPECT_EQ(lines["padding-md5"], def->md5_hex);
  EXPECT_EQ(settings_payload(*def).back(), '1');  // no trailing line feed
}

TEST(AnyTlsFrames, EncodeAndRead) {
  // A frame is one command byte, a four-byte big-endian stream id and a two-byte big-endian
  // payload length, then the payload. The braces list payload, stream id, command.
  EXPECT_EQ(hex_encode(encode_frame({{}, 7, 9})), "09000000070000");
  EXPECT_EQ(hex_encode(encode_frame({{0xAA, 0xBB}, 0x01020304, 2})), "020102030400" "02aabb");

  FrameReader reader;
  const Bytes wire = [] {
    Bytes a = encode_frame({Bytes(300, 0x5A), 1, 2});
    Bytes b = encode_frame({{}, 2, 3});
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }();
  std::vector<AnyTlsFrame> got;
  // Feeding five bytes at a time splits headers and payloads across feeds. next yields an empty
  // value when it needs more bytes, which ends the inner drain loop, and an error fails the test.
  for (std::size_t i = 0; i < wire.size(); i += 5) {  // fed in small pieces
    reader.feed(ByteView(wire).subspan(i, std::min<std::size_t>(5, wire.size() - i)));
    for (;;) {
      auto next = reader.next();
      ASSERT_TRUE(next);
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, Bytes(300, 0x5A));
  EXPECT_EQ(got[0].stream_id, 1u);
  EXPECT_EQ(got[1].command, 3);
  // Both frames were fully consumed, so nothing stays buffered.
  EXPECT_EQ(reader.buffered(), 0u);

  // A command above 10 fails once its header is in, before the payload.
  FrameReader bad;
  // Command 0x0b is 11, with a declared length of 16 and no payload bytes sent.
  bad.feed(*hex_decode("0b000000010010"));
  auto r = bad.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "unknown command: 11");
  FrameReader partial;
  partial.feed(*hex_decode("0b0000"));
  // Three bytes are less than a header, so next succeeds with nothing and no header is reported as
  // waiting.
  EXPECT_TRUE(partial.next());
  EXPECT_FALSE(partial.waiting_header());

  // A frame waiting for its payload: the header and the part that is in.
  FrameReader waiting;
  // Command 2, stream 9, length 5, with only two of the five payload bytes present.
  waiting.feed(*hex_decode("02000000090005" "aabb"));
  auto w = waiting.next();
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  auto header = waiting.waiting_header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->stream_id, 9u);
  EXPECT_EQ(header->length, 5u);
  // take_partial hands over the header with the bytes received so far and empties the reader.
  auto head = waiting.take_partial();
  EXPECT_EQ(hex_encode(head.payload), "aabb");
  EXPECT_EQ(waiting.buffered(), 0u);

  // Into a reused buffer, larger or smaller than the payload: sized to it,
  // the part that is in at its start.
  for (std::size_t old_size : {0u, 3u, 64u}) {
    FrameReader into;
    into.feed(*hex_decode("02000000090005" "aabb"));
    ASSERT_TRUE(into.next());
    std::size_t have = 9;
    // have starts at 9 and must come back as the 2 bytes received, whatever size the old buffer
    // had.
    auto frame = into.take_partial_into(Bytes(old_size, 0xee), have);
    EXPECT_EQ(have, 2u);
    ASSERT_EQ(frame.payload.size(), 5u) << old_size;
    EXPECT_EQ(hex_encode(ByteView(frame.payload).first(2)), "aabb");
    EXPECT_EQ(frame.stream_id, 9u);
    EXPECT_EQ(into.buffered(), 0u);
  }
}

}  // namespace
}  // namespace quorb::protocol::anytls
