/*
 * Checks the VLESS request encoder and UUID parser byte by byte: UUID text with any hyphens and
 * either case, its length and encoding errors, the fixed header layout, commands and address
 * types, the flow addon encoding and its 255-byte limit, domain limits and the error texts. The
 * golden header fixes the offsets the other tests index: version at 0, the id at 1 to 16, the
 * addons length at 17, then the addons, the command, a big-endian port, the address type and the
 * address.
 */
#include <gtest/gtest.h>

#include "protocol/vless/request.h"

namespace quorb::protocol::vless {
namespace {

using net::TargetAddress;

// The id that every valid text in AcceptsAnyHyphensAndCase must decode to.
const VlessUuid kId{0x27, 0x84, 0x86, 0x39, 0x42, 0x5c, 0x4d, 0x6f, 0x95, 0x6e, 0x3c, 0x26, 0x1c, 0x0f, 0x4d, 0x71};

TEST(VlessUuid, AcceptsAnyHyphensAndCase) {
  for (const char* text : {"27848639-425c-4d6f-956e-3c261c0f4d71", "27848639425C4D6F956E3C261C0F4D71",
                           "2784-8639425c4d6f956e3c261c0f4d-7-1", "---27848639425c4d6f956e3c261c0f4d71"}) {
    auto id = parse_vless_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, kId) << text;
  }
}

// Hyphens are dropped before counting, so "----" reports length 0. The count is of bytes: a
// two-byte character plus 30 hex digits is 32 bytes and fails on encoding, while with 29 digits it
// is 31 bytes and fails on length.
TEST(VlessUuid, Failures) {
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      {"", "invalid uuid length: expected 32, got 0"},
      {"----", "invalid uuid length: expected 32, got 0"},
      {"27848639425c4d6f956e3c261c0f4d7", "invalid uuid length: expected 32, got 31"},
      // the length is checked before any digit
      {"g7848639425c4d6f956e3c261c0f4d7", "invalid uuid length: expected 32, got 31"},
      {"g7848639425c4d6f956e3c261c0f4d71", "invalid uuid encoding"},
      // bytes are counted, not characters
      {"\xc3\xa9" "848639425c4d6f956e3c261c0f4d71", "invalid uuid encoding"},
      {"\xc3\xa9" "848639425c4d6f956e3c261c0f4d7", "invalid uuid length: expected 32, got 31"},
  };
  for (const Row& r : rows) {
    auto id = parse_vless_uuid(r.text);
    ASSERT_FALSE(id) << r.text;
    EXPECT_EQ(id.error().to_string(), r.want) << r.text;
  }
}

// 26 bytes: version 1, id 16, addons length 1, command 1, port 2 (0x01bb is 443), address type 1
// and IPv4 4.
TEST(VlessRequest, GoldenIpv4HeaderWithoutFlow) {
  auto r = vless_build_tcp_request(kId, {{}, std::nullopt, TargetAddress::ipv4({1, 2, 3, 4}), 443});
  ASSERT_TRUE(r);
  Bytes want{0x00};
  put_bytes(want, kId);
  put_bytes(want, Bytes{0x00, 0x01, 0x01, 0xbb, 0x01, 0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(*r, want);
  EXPECT_EQ(r->size(), 26u);
}

// With no addons, the command sits at 18 and the address type at 21. UDP is command 2 and Mux is
// 3. IPv6 is type 3 with 16 raw bytes from 22, so the payload starts at 38; a domain is type 2
// with a length byte at 22.
TEST(VlessRequest, CommandsAddressesAndPayload) {
  Bytes payload{'G', 'E', 'T'};
  auto v6 = TargetAddress::from_host("::1");
  auto r = vless_encode_request(kId, VlessCommand::Udp, v6, 53, payload, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[18], 0x02);
  EXPECT_EQ((*r)[21], 0x03);
  EXPECT_TRUE(std::equal(v6.ipv6_bytes().begin(), v6.ipv6_bytes().end(), r->begin() + 22));
  EXPECT_EQ(Bytes(r->begin() + 38, r->end()), payload);

  r = vless_encode_request(kId, VlessCommand::Mux, TargetAddress::domain("v1.mux.cool"), 0, {}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[18], 0x03);
  EXPECT_EQ((*r)[21], 0x02);
  EXPECT_EQ((*r)[22], 11);
  EXPECT_EQ(std::string(r->begin() + 23, r->end()), "v1.mux.cool");
}

// The addons hold the flow as a field tagged 0x0a with a varint length. An absent flow gives no
// addons at all and an empty one gives 2 bytes. 128 characters need a two-byte varint (1 + 2 + 128
// = 131), and 253 characters would make 256, one over the limit.
TEST(VlessRequest, FlowAddons) {
  struct Row {
    std::optional<std::string> flow;
    std::size_t want_m;      // 0 when refused
    std::string want_error;  // when refused
  } rows[] = {
      {std::nullopt, 0, ""},
      {"", 2, ""},
      {"xtls-rprx-vision", 18, ""},
      {std::string(127, 'f'), 129, ""},
      {std::string(128, 'f'), 131, ""},  // two-byte varint
      {std::string(252, 'f'), 255, ""},
      {std::string(253, 'f'), 0, "vless addons exceed 255 bytes: 256"},
  };
  for (const Row& r : rows) {
    auto out = vless_encode_request(kId, VlessCommand::Tcp, TargetAddress::ipv4({1, 2, 3, 4}), 443, {}, r.flow);
    if (!r.want_error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), r.want_error);
      continue;
    }
    ASSERT_TRUE(out);
    std::size_t m = (*out)[17];
    EXPECT_EQ(m, r.want_m);
    EXPECT_EQ(out->size(), 26 + m);
    if (!r.flow) continue;
    EXPECT_EQ((*out)[18], 0x0a);
    std::size_t len = (*out)[19], at = 20;
    // Decodes at most two varint bytes, which covers every length the 255-byte limit allows.
    if (len & 0x80) len = (len & 0x7f) | (std::size_t{(*out)[at++]} << 7);
    EXPECT_EQ(len, r.flow->size());
    EXPECT_EQ(std::string(out->begin() + at, out->begin() + at + len), *r.flow);
    EXPECT_EQ((*out)[18 + m], 0x01);  // the command follows the addons
  }
  auto vision = *vless_encode_request(kId, VlessCommand::Tcp, TargetAddress::ipv4({1, 2, 3, 4}), 443, {},
                                      std::string("xtls-rprx-vision"));
  // The single-byte varint length of the 16-character flow.
  EXPECT_EQ(vision[19], 0x10);
}

// 23 header bytes come before the 255 domain bytes: 22 up to the address, plus the length byte. A
// 300-character flow makes 1 + 2 + 300 = 303 addon bytes, and that error is reported ahead of the
// empty domain.
TEST(VlessRequest, DomainLimits) {
  auto ok = vless_build_tcp_request(kId, {{}, std::nullopt, TargetAddress::domain(std::string(255, 'a')), 80});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[22], 255);
  EXPECT_EQ(ok->size(), 23u + 255);
  struct Row {
    std::string domain;
    std::optional<std::string> flow;
    std::string want;
  } rows[] = {
      {std::string(256, 'a'), std::nullopt, "domain is too long for vless header: 256 bytes"},
      {"", std::nullopt, "empty domain is not allowed"},
      // addons are checked before the domain
      {"", std::string(300, 'f'), "vless addons exceed 255 bytes: 303"},
  };
  for (const Row& r : rows) {
    auto out = vless_build_tcp_request(kId, {{}, r.flow, TargetAddress::domain(r.domain), 80});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), r.want);
  }
}

TEST(VlessError, DisplayTexts) {
  using K = VlessError::Kind;
  EXPECT_EQ(VlessError::truncated("address").to_string(), "truncated vless address");
  EXPECT_EQ(VlessError::unsupported_version(2).to_string(), "unsupported vless version 2");
  EXPECT_EQ(VlessError::unsupported_command(7).to_string(), "unsupported vless command 7");
  EXPECT_EQ(VlessError::unsupported_address_type(4).to_string(), "unsupported vless address type 4");
  EXPECT_EQ(VlessError(K::UnknownUser).to_string(), "unknown vless user id");
  EXPECT_EQ(VlessError(K::InvalidDomainEncoding).to_string(), "invalid domain encoding");
  EXPECT_EQ(VlessError::invalid_addon("bad tag").to_string(), "invalid vless addon encoding: bad tag");
}

}  // namespace
}  // namespace quorb::protocol::vless
