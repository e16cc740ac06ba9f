/*
 * Tests the client side of SOCKS5: the fixed greeting and UDP ASSOCIATE request bytes, the
 * method-selection check, building a CONNECT request, the incremental Socks5ReplyReader, and
 * unwrapping UDP relay datagrams. Expected bytes are written as hex with optional spaces and
 * turned into Bytes by hex(). The reply reader is a small state machine. wanted() gives the bytes
 * the current step still needs, feed() takes at most that many and returns the count or an error,
 * and step() reports progress until Done.
 */
#include "proxy/socks5_client.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::proxy {
namespace {

using Step = Socks5ReplyReader::Step;
using Kind = Socks5ReplyError::Kind;

// Hexadecimal with spaces between groups.
Bytes hex(std::string_view text) {
  // Spaces only separate groups for reading and are dropped before decoding.
  std::string packed;
  for (char c : text)
    if (c != ' ') packed += c;
  return hex_decode(packed).value();
}

TEST(Socks5ClientRequests, GreetingMethodAndConnect) {
  EXPECT_EQ(Bytes(kSocks5NoAuthGreeting.begin(), kSocks5NoAuthGreeting.end()), hex("050100"));
  EXPECT_EQ(Bytes(kSocks5UdpAssociateRequest.begin(), kSocks5UdpAssociateRequest.end()), hex("05030001 00000000 0000"));

  // Only version 5 with method 0 is accepted. Method ff, any other method, version 4, an empty
  // reply and a one-byte reply are all refused.
  EXPECT_TRUE(socks5_no_auth_accepted(hex("0500")));
  for (const char* refused : {"05ff", "0502", "0400", "", "05"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(socks5_no_auth_accepted(hex(refused)));
  }

  // The layout is version, command 1, reserved, address type 3, a length byte, the name bytes,
  // then the port big-endian (443 gives 01bb). An empty host is still encoded, with length 0.
  EXPECT_EQ(socks5_connect_request("example.com", 443), hex("05010003 0b 6578616d706c652e636f6d 01bb"));
  EXPECT_EQ(socks5_connect_request("", 80), hex("05010003 00 0050"));
  // The length field is one byte, so 255 is the limit: 5 header bytes + 255 + 2 port bytes = 262.
  // A 256-byte name gives no request at all.
  auto longest = socks5_connect_request(std::string(255, 'h'), 1);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 5u + 255 + 2);
  EXPECT_EQ((*longest)[4], 255);
  EXPECT_FALSE(socks5_connect_request(std::string(256, 'h'), 1));
}

// One server reply and the outcome expected from the reader.
struct ReplyRow {
  const char* name;
  const char* bytes;      // the server's bytes; the reply may be followed by relayed data
  // For error rows this is not checked, because reading stops at the error.
  std::size_t taken;      // bytes of the reply itself
  const char* address;    // hex of the bound address when it is read whole
  std::uint16_t port;
  std::optional<Kind> error;
};

// Sizes follow from the address type: IPv4 is 4+4+2 = 10, IPv6 is 4+16+2 = 22, and a 3-byte domain
// is 4+1+3+2 = 10, which leaves the trailing ff. Errors are decided on the 4-byte head. The
// version is checked first, so "00 05" reports BadVersion rather than Refused. Then the reply code
// is checked, then the address type.
const ReplyRow kReplies[] = {
    {"ipv4", "05000001 7f000001 0438", 10, "7f000001", 1080, {}},
    {"ipv4 then relayed data", "05000001 7f000001 0438 aabb", 10, "7f000001", 1080, {}},
    {"ipv6", "05000004 00000000000000000000000000000001 0035", 22, "00000000000000000000000000000001", 53, {}},
    {"domain", "05000003 03 616263 0050 ff", 10, "616263", 80, {}},
    {"empty domain", "05000003 00 0050", 7, "", 80, {}},
    {"reserved byte is not checked", "0500ff01 00000000 0000", 10, "00000000", 0, {}},
    {"version 4", "04000001 7f000001 0438", 4, "", 0, Kind::BadVersion},
    {"version 0 and refused", "00050001", 4, "", 0, Kind::BadVersion},
    {"general failure", "05010001 00000000 0000", 4, "", 0, Kind::Refused},
    {"connection refused", "05050001", 4, "", 0, Kind::Refused},
    {"unknown address type", "05000007 00", 4, "", 0, Kind::UnknownAddressType},
    {"address type 0", "05000000", 4, "", 0, Kind::UnknownAddressType},
};

// Every reply, fed whole, one byte at a time, and in reads of exactly
// wanted() bytes, ends the same way and takes only the reply's bytes.
TEST(Socks5ReplyReader, RepliesInAnyPieces) {
  for (const auto& row : kReplies) {
    SCOPED_TRACE(row.name);
    const Bytes input = hex(row.bytes);
    enum { kWhole, kBytewise, kWanted };
    for (int mode : {kWhole, kBytewise, kWanted}) {
      SCOPED_TRACE(mode);
      Socks5ReplyReader r;
      std::size_t at = 0;
      std::optional<Socks5ReplyError> error;
      // Stops at Done or when input runs out. Whole-mode offers everything at once, so the count
      // returned shows that bytes after the reply are left alone.
      while (r.step() != Step::Done && at < input.size()) {
        // kWanted feeds exactly what the current step asks for, capped by what input remains.
        const std::size_t n = mode == kWhole ? input.size() - at : mode == kBytewise ? 1 : std::min(r.wanted(), input.size() - at);
        auto fed = r.feed(ByteView(input).subspan(at, n));
        if (!fed) {
          error = fed.error();
          break;
        }
        EXPECT_LE(*fed, n);
        at += *fed;
      }
      ASSERT_EQ(error.has_value(), row.error.has_value());
      if (error) {
        EXPECT_EQ(error->kind, *row.error);
        // The error keeps the reply's first four bytes.
        EXPECT_EQ(Bytes(error->head.begin(), error->head.end()), Bytes(input.begin(), input.begin() + 4));
        // A failed reader takes nothing more.
        auto again = r.feed(input);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, error->kind);
        continue;
      }
      ASSERT_EQ(r.step(), Step::Done);
      EXPECT_EQ(at, row.taken);
      EXPECT_EQ(r.wanted(), 0u);
      EXPECT_EQ(Bytes(r.address().begin(), r.address().end()), hex(row.address));
      EXPECT_EQ(r.port(), row.port);
      // A finished reader takes nothing more.
      EXPECT_EQ(r.feed(input).value(), 0u);  // done: takes nothing
    }
  }
}

// A partly fed head lowers wanted(): 4, then 2 after two bytes. Address type 3 then needs the
// length byte. Length ff asks for 255 name bytes plus the 2 port bytes together (257). The 255
// name bytes are taken, wanted() drops to 2, and the extra 00 after the port is left untaken.
TEST(Socks5ReplyReader, ShortReplyWaitsForTheRest) {
  Socks5ReplyReader r;
  EXPECT_EQ(r.wanted(), 4u);
  EXPECT_EQ(r.feed(hex("0500")).value(), 2u);
  EXPECT_EQ(r.step(), Step::Head);
  EXPECT_EQ(r.wanted(), 2u);
  EXPECT_EQ(r.feed(hex("0003")).value(), 2u);
  EXPECT_EQ(r.step(), Step::DomainLength);
  EXPECT_EQ(r.address_type(), 3);
  EXPECT_EQ(r.feed(hex("ff")).value(), 1u);
  EXPECT_EQ(r.step(), Step::Address);
  EXPECT_EQ(r.wanted(), 255u + 2);
  EXPECT_TRUE(r.address().empty());  // not done yet
  EXPECT_EQ(r.feed(Bytes(255, 'a')).value(), 255u);
  EXPECT_EQ(r.wanted(), 2u);
  EXPECT_EQ(r.feed(hex("01bb 00")).value(), 2u);
  EXPECT_EQ(r.step(), Step::Done);
  EXPECT_EQ(r.address().size(), 255u);
  EXPECT_EQ(r.port(), 443);
}

// Datagrams from the relay: the payload, or none when the header is bad.
TEST(Socks5ClientDatagram, Payload) {
  // The header is two reserved zero bytes, a fragment byte, the address type, the address and the
  // port. Everything after that is payload. A non-zero reserved or fragment byte, an unknown type,
  // or any truncation gives no payload. A header with nothing after it gives an empty payload, not
  // none.
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<Bytes> payload;
  };
  const Case cases[] = {
      {"ipv4, empty payload", hex("000000 01 c6120001 0035"), Bytes{}},
      {"ipv4 with payload", hex("000000 01 c6120001 0035 abcd"), hex("abcd")},
      {"ipv6", hex("000000 04 00000000000000000000000000000001 0035 ee"), hex("ee")},
      {"domain", hex("000000 03 01 61 0035 ff"), hex("ff")},
      {"domain without its length", hex("000000 03"), std::nullopt},
      {"domain cut", hex("000000 03 05 61 0035"), std::nullopt},
      {"fragment", hex("000001 01 c6120001 0035"), std::nullopt},
      {"reserved not zero", hex("000100 01 c6120001 0035"), std::nullopt},
      {"unknown type", hex("000000 05 c6120001 0035"), std::nullopt},
      {"ipv4 cut", hex("000000 01 c61200"), std::nullopt},
      {"3 bytes", hex("000000"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = socks5_udp_payload(c.datagram);
    ASSERT_EQ(got.has_value(), c.payload.has_value());
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.payload);
    }
  }
}

}  // namespace
}  // namespace quorb::proxy
