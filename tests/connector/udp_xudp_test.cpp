// XUDP frames: the exact bytes of the relay's frame, round trips of every
// address form, and the refusal of short and malformed frames.
#include <gtest/gtest.h>

#include "connector/xudp.h"

namespace quorb::connector {
namespace {

using net::TargetAddress;

// hex_decode's result is unwrapped with value(), so a malformed hex literal in a test stops that
// test at once instead of yielding a half-built buffer.
Bytes hex(std::string_view text) { return hex_decode(text).value(); }

// Fills every field the encoder demands of a New frame (network, port and target, as
// EncodingRefusals shows), so each test changes only the field it is about; the session id is
// always 1 and the network always UDP.
XudpFrame new_udp_frame(TargetAddress target, std::uint16_t port, Bytes data) {
  XudpFrame f;
  f.session_id = 1;
  f.status = XudpStatus::New;
  f.network = kXudpNetworkUdp;
  f.port = port;
  f.target = std::move(target);
  f.data = std::move(data);
  return f;
}

// The leading 000c is the 12 metadata bytes that follow: session 0001 (2), status 01 (1), option
// 01 with the data bit (1), network 02 (1), port 0035 = 53 (2), address type 01 (1), 01020304 (4);
// the two-byte 0005 and the five payload bytes come after the metadata.
TEST(Xudp, RelayFrameForFiveBytesToIpv4Port53) {
  auto bytes = encode_xudp_frame(new_udp_frame(TargetAddress::ipv4({1, 2, 3, 4}), 53, hex("68656c6c6f")));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex_encode(*bytes), "000c" "0001" "01" "01" "02" "0035" "01" "01020304" "0005" "68656c6c6f");
}

TEST(Xudp, EmptyDataHasNoDataBitAndNoLength) {
  auto bytes = encode_xudp_frame(new_udp_frame(TargetAddress::ipv4({1, 2, 3, 4}), 53, {}));
  ASSERT_TRUE(bytes);
  // The option byte is 00 and the frame ends at the address, with no two-byte length; the metadata
  // length stays 12.
  EXPECT_EQ(hex_encode(*bytes), "000c" "0001" "01" "00" "02" "0035" "01" "01020304");
  // And a frame with the bit clear decodes to empty data, even with bytes after it.
  Bytes trailing = *bytes;
  // These appended bytes look like a length of 3 and three bytes of data, so a decoder that read a
  // length despite the clear bit would return them as data.
  put_bytes(trailing, hex("0003616263"));
  auto decoded = decode_xudp_frame(trailing);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_TRUE(decoded->data.empty());
}

// Covers the size limits at their maxima (a 255-byte domain, a 65535-byte payload), a non-ASCII
// domain, the error flag with the TCP network, an addressed Keep and frames with no address at
// all.
TEST(Xudp, RoundTripsEveryAddressFormAndStatus) {
  TargetAddress::Ipv6Bytes v6{};
  // All zero but the last byte, the IPv6 loopback address.
  v6[15] = 1;
  std::vector<XudpFrame> frames = {
      new_udp_frame(TargetAddress::ipv4({127, 0, 0, 1}), 5353, hex("00")),
      new_udp_frame(TargetAddress::ipv6(v6), 443, Bytes(1500, 0x5a)),
      new_udp_frame(TargetAddress::domain("dns.example"), 53, hex("abcd")),
      new_udp_frame(TargetAddress::domain(std::string(255, 'd')), 1, Bytes(65535, 7)),
      new_udp_frame(TargetAddress::domain("bücher.example"), 80, {}),
  };
  XudpFrame tcp = new_udp_frame(TargetAddress::ipv4({10, 0, 0, 1}), 80, hex("01"));
  tcp.network = kXudpNetworkTcp;
  tcp.error = true;
  frames.push_back(tcp);
  XudpFrame keep = new_udp_frame(TargetAddress::ipv4({8, 8, 4, 4}), 53, hex("02"));
  keep.status = XudpStatus::Keep;
  keep.session_id = 0xBEEF;
  frames.push_back(keep);
  // These frames keep the default network and no port or target; the encoder accepts them, while a
  // New frame lacking any of these is refused.
  for (XudpStatus s : {XudpStatus::Keep, XudpStatus::End, XudpStatus::KeepAlive}) {
    XudpFrame bare;  // no address: Keep without UDP network and target, End, KeepAlive
    bare.session_id = 9;
    bare.status = s;
    bare.data = hex("0102");
    frames.push_back(bare);
  }
  for (const auto& f : frames) {
    auto bytes = encode_xudp_frame(f);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = decode_xudp_frame(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    // Whole-frame equality, so a field the encoder drops or the decoder misreads fails here even
    // if the bytes look plausible.
    EXPECT_EQ(*back, f);
  }
}

// Every proper prefix of a frame is reported as cut short; the whole frame
// decodes once its last byte arrives.
TEST(Xudp, ByteByByteDecodingWaitsForTheWholeFrame) {
  for (const auto& target : {TargetAddress::ipv4({1, 2, 3, 4}), TargetAddress::domain("a.example"),
                             TargetAddress::ipv6({0xfe, 0x80, 1})}) {
    auto frame = new_udp_frame(target, 53, hex("0102030405"));
    Bytes bytes = encode_xudp_frame(frame).value();
    // Every n from 0 (empty input) up to one short of the whole frame; even a cut inside the
    // address gives the frame-level message, because the declared lengths are checked against the
    // buffer before any field is read.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto r = decode_xudp_frame(ByteView(bytes).first(n));
      ASSERT_FALSE(r) << n;
      EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof) << n;
      EXPECT_EQ(r.error().to_string(), "incomplete xudp frame in vmess UDP response") << n;
    }
    EXPECT_EQ(decode_xudp_frame(bytes).value(), frame);
  }
}

// The metadata length 7 covers session 0005, status 02, option 01, network 01 and the three bytes
// 01ffff; the decoder skips what follows the network byte and still finds the data length 0002
// right after the metadata.
TEST(Xudp, KeepWithTcpNetworkByteReadsNoAddress) {
  // Keep, network byte 1, then bytes that are not an address.
  auto r = decode_xudp_frame(hex("0007" "0005" "02" "01" "01ffff" "0002" "6869"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, XudpStatus::Keep);
  // The network byte is 01 on the wire, yet the decoded network stays 0.
  EXPECT_EQ(r->network, 0);
  EXPECT_FALSE(r->target);
  EXPECT_FALSE(r->port);
  EXPECT_EQ(hex_encode(r->data), "6869");
}

// Each case breaks one rule: one payload byte over the 16-bit length, one domain byte over the
// one-byte length, or a New frame with its network, port or target missing; all are InvalidInput.
TEST(Xudp, EncodingRefusals) {
  struct Case {
    std::string name;
    XudpFrame frame;
    std::string message;
  };
  XudpFrame no_network = new_udp_frame(TargetAddress::ipv4({1, 1, 1, 1}), 53, {});
  no_network.network = 0;
  XudpFrame no_port = new_udp_frame(TargetAddress::ipv4({1, 1, 1, 1}), 53, {});
  no_port.port.reset();
  XudpFrame no_target = new_udp_frame(TargetAddress::ipv4({1, 1, 1, 1}), 53, {});
  no_target.target.reset();
  const std::vector<Case> cases = {
      {"payload", new_udp_frame(TargetAddress::ipv4({1, 1, 1, 1}), 53, Bytes(65536)),
       "xudp payload exceeds 65535 bytes"},
      {"domain", new_udp_frame(TargetAddress::domain(std::string(256, 'd')), 53, {}), "xudp domain exceeds 255 bytes"},
      {"network", no_network, "xudp network is required"},
      {"port", no_port, "xudp port is required"},
      {"target", no_target, "xudp target is required"},
  };
  for (const auto& c : cases) {
    auto r = encode_xudp_frame(c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

// Each metadata length here matches the bytes after it, so the field-level messages come from a
// field cut short inside that metadata; only the last case, ff00 = 65280 declared bytes with three
// present, gets the frame-level message, and the first has just the session id and status, with no
// option byte.
TEST(Xudp, MalformedFrames) {
  struct Case {
    std::string hex;
    IoErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"0003" "000101", IoErrorKind::InvalidData, "xudp metadata too short"},
      {"0004" "000105" "00", IoErrorKind::InvalidData, "unsupported xudp status 5"},
      {"0004" "000100" "00", IoErrorKind::InvalidData, "unsupported xudp status 0"},
      {"0005" "000101" "00" "03", IoErrorKind::InvalidData, "unsupported xudp network 3"},
      {"0006" "000101" "00" "02" "00", IoErrorKind::UnexpectedEof, "incomplete xudp port"},
      {"0007" "000101" "00" "02" "0035", IoErrorKind::UnexpectedEof, "missing xudp address type"},
      {"000a" "000101" "00" "02" "0035" "01" "0102", IoErrorKind::UnexpectedEof, "incomplete xudp ipv4 address"},
      {"0008" "000101" "00" "02" "0035" "02", IoErrorKind::UnexpectedEof, "missing xudp domain length"},
      {"000b" "000101" "00" "02" "0035" "02" "056162", IoErrorKind::UnexpectedEof, "incomplete xudp domain"},
      {"0017" "000101" "00" "02" "0035" "03" "000000000000000000000000000001", IoErrorKind::UnexpectedEof,
       "incomplete xudp ipv6 address"},
      {"0008" "000101" "00" "02" "0035" "09", IoErrorKind::InvalidData, "unsupported xudp address type 9"},
      {"000b" "000101" "00" "02" "0035" "02" "0261ff", IoErrorKind::InvalidData,
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"000b" "000101" "00" "02" "0035" "02" "0261e2", IoErrorKind::InvalidData,
       "incomplete utf-8 byte sequence from index 1"},
      // Addressed Keep (network UDP) is read like New.
      {"0008" "000202" "00" "02" "0035" "07", IoErrorKind::InvalidData, "unsupported xudp address type 7"},
      // Data promised but the length or the bytes missing.
      {"0004" "000103" "01" "00", IoErrorKind::UnexpectedEof, "incomplete xudp frame in vmess UDP response"},
      {"0004" "000103" "01" "0005" "6162", IoErrorKind::UnexpectedEof, "incomplete xudp frame in vmess UDP response"},
      {"ff00" "000101", IoErrorKind::UnexpectedEof, "incomplete xudp frame in vmess UDP response"},
  };
  for (const auto& c : cases) {
    auto r = decode_xudp_frame(hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().kind(), c.kind) << c.hex;
    EXPECT_EQ(r.error().to_string(), c.message) << c.hex;
  }
}

}  // namespace
}  // namespace quorb::connector
