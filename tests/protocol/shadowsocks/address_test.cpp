/*
 * Tests encoding and decoding of Shadowsocks target addresses. The expected bytes are a type byte
 * (01, 03 or 04), then four IPv4 bytes, sixteen IPv6 bytes, or a length byte and the domain,
 * followed by a two-byte port.
 */
#include "protocol/shadowsocks/address.h"

#include <gtest/gtest.h>

namespace quorb::protocol::shadowsocks {
namespace {

TEST(ShadowsocksAddressTest, Encodes) {
  // The domain length byte is 07 for seven characters, and port 443 is 0x01bb, written high byte
  // first.
  EXPECT_EQ(hex_encode(encode_shadowsocks_address(net::TargetAddress::domain("abc.com"), 443).value()),
            "0307" "6162632e636f6d" "01bb");
  EXPECT_EQ(hex_encode(encode_shadowsocks_address(net::TargetAddress::ipv4({1, 2, 3, 4}), 53).value()), "010102030400" "35");
  EXPECT_EQ(hex_encode(encode_shadowsocks_address(net::TargetAddress::from_host("::1"), 80).value()),
            "04" "00000000000000000000000000000001" "0050");
  // A 255-byte name takes 1 type + 1 length + 255 name + 2 port bytes = 259.
  EXPECT_EQ(encode_shadowsocks_address(net::TargetAddress::domain(std::string(255, 'a')), 1).value().size(), 259u);
  // One length byte cannot carry more.
  EXPECT_EQ(encode_shadowsocks_address(net::TargetAddress::domain(std::string(256, 'a')), 1).error(),
            ShadowsocksError::invalid_domain_encoding());
}

TEST(ShadowsocksAddressTest, DecodesAndRefuses) {
  // Each target, including an empty domain, must round-trip with the appended tail ignored; used
  // reports only the encoded length.
  for (auto target : {net::TargetAddress::ipv4({10, 0, 0, 1}), net::TargetAddress::from_host("2001:db8::7"),
                      net::TargetAddress::domain("example.org"), net::TargetAddress::domain("")}) {
    Bytes wire = encode_shadowsocks_address(target, 8080).value();
    const std::size_t len = wire.size();
    put_bytes(wire, "tail");
    auto d = decode_shadowsocks_address(wire);
    ASSERT_TRUE(d) << target.host_text();
    EXPECT_EQ(d->address, target);
    EXPECT_EQ(d->port, 8080);
    EXPECT_EQ(d->used, len);
  }

  struct Bad {
    const char* hex;
    ShadowsocksError error;
  };
  // Truncation is reported by the field being read. Domain bytes the decoder rejects as text fail
  // with invalid_domain_encoding even though length and port are complete, and type 0 is refused
  // despite the bytes after it. The IPv6 case has 17 bytes after the type, one short of 16 address
  // bytes plus the port.
  const Bad bad[] = {
      {"", ShadowsocksError::truncated("address type")},
      {"01010203", ShadowsocksError::truncated("ipv4 target")},
      {"03", ShadowsocksError::truncated("domain length")},
      {"0305616263", ShadowsocksError::truncated("domain target")},
      {"0302c3280050", ShadowsocksError::invalid_domain_encoding()},
      {"0302eda0800050", ShadowsocksError::invalid_domain_encoding()},
      {"040000000000000000000000000000000000", ShadowsocksError::truncated("ipv6 target")},
      {"05", ShadowsocksError::invalid_address_type(5)},
      {"00ffff", ShadowsocksError::invalid_address_type(0)},
  };
  for (const Bad& b : bad) {
    auto d = decode_shadowsocks_address(hex_decode(b.hex).value());
    ASSERT_FALSE(d) << b.hex;
    EXPECT_EQ(d.error(), b.error) << b.hex;
  }
  // The type prints as 0x with two hex digits.
  EXPECT_EQ(decode_shadowsocks_address(hex_decode("05").value()).error().to_string(),
            "invalid shadowsocks address type '0x05'");
}

}  // namespace
}  // namespace quorb::protocol::shadowsocks
