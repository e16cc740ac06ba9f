/*
 * Tests the server side of SOCKS5. Socks5RequestReader parses the client's method bytes and
 * CONNECT-style request field by field, and must turn short or malformed input into precise
 * messages. The file also checks the fixed reply builders, and parsing UDP datagrams and encoding
 * UDP answers. read_all drives the reader as a stream would, handing over exactly wanted() bytes
 * per step. When input runs short it asks the reader's read_error to phrase an end-of-file, so the
 * message names the field that was cut.
 */
#include "proxy/socks5.h"

#include <gtest/gtest.h>

namespace quorb::proxy {
namespace {

using Step = Socks5RequestReader::Step;

// Runs the reader over input field by field; the error text or the reader.
Result<Socks5RequestReader, std::string> read_all(std::uint8_t methods, std::string_view input) {
  // The rows show the argument is the number of method bytes to take before the request. With 0
  // the request comes first, and with 2 two method bytes are skipped.
  Socks5RequestReader r(methods);
  std::size_t at = 0;
  while (r.step() != Step::Done) {
    // The step still pending decides the text, e.g. "failed to read port: …".
    if (at + r.wanted() > input.size()) return std::unexpected(r.read_error(IoError(IoErrorKind::UnexpectedEof)));
    auto field = as_bytes(input.substr(at, r.wanted()));
    at += r.wanted();
    // A failing feed, such as a bad address type or domain, ends the run with the reader's
    // message.
    if (auto e = r.feed(field); !e) return std::unexpected(e.error());
  }
  return r;
}

// The command byte passes through unchanged (1, 2 or 3). An empty domain is accepted. An IPv6
// CONNECT host is printed as eight groups without leading zeros and without "::" shortening.
TEST(Socks5Reader, Targets) {
  struct Row {
    std::uint8_t methods;
    std::string input;
    std::uint8_t command;
    const char* host;
    std::uint16_t port;
  };
  const Row rows[] = {
      {1, std::string("\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 11), 1, "127.0.0.1", 443},
      {0, std::string("\x05\x03\x00\x03\x0b" "example.com\x00\x35", 18), 3, "example.com", 53},
      {2, std::string("\x00\x02\x05\x01\x00\x03\x00\x00\x50", 9), 1, "", 80},
      {1, std::string("\x02\x05\x01\x00\x04", 5) + std::string(15, '\0') + std::string("\x01\x00\x16", 3), 1,
       "0:0:0:0:0:0:0:1", 22},
      {1,
       std::string("\x00\x05\x02\x00\x04\x20\x01\x0d\xb8", 9) + std::string(11, '\0') + std::string("\x01\x01\xbb", 3),
       2, "2001:db8:0:0:0:0:0:1", 443},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    auto r = read_all(row.methods, row.input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->command(), row.command);
    EXPECT_EQ(r->host(), row.host);
    EXPECT_EQ(r->port(), row.port);
  }
}

// Every field has its own end-of-file message. Address type 5 fails as soon as it is read. A
// domain must be valid UTF-8 with no control characters, and NUL, DEL and newline all count as
// control characters. The index is the byte offset within the domain.
TEST(Socks5Reader, Failures) {
  struct Row {
    std::uint8_t methods;
    std::string input;
    const char* error;
  };
  const Row rows[] = {
      {2, std::string("\x00", 1), "failed to read SOCKS5 methods: unexpected end of file"},
      {0, std::string("\x05\x01\x00", 3), "failed to read SOCKS5 request: unexpected end of file"},
      {0, std::string("\x05\x01\x00\x05", 4), "unsupported address type: 5"},
      {0, std::string("\x05\x01\x00\x01\x01\x02", 6), "failed to read IPv4 address: unexpected end of file"},
      {0, std::string("\x05\x01\x00\x03", 4), "failed to read domain length: unexpected end of file"},
      {0, std::string("\x05\x01\x00\x03\x05""ab", 7), "failed to read domain: unexpected end of file"},
      {0, std::string("\x05\x01\x00\x04\x00", 5), "failed to read IPv6 address: unexpected end of file"},
      {0, std::string("\x05\x01\x00\x01\x01\x02\x03\x04\x00", 9), "failed to read port: unexpected end of file"},
      {0, std::string("\x05\x01\x00\x03\x02\xff\x41\x00\x50", 9),
       "invalid domain: invalid utf-8 sequence of 1 bytes from index 0"},
      {0, std::string("\x05\x01\x00\x03\x02\x41\xe2\x00\x50", 9),
       "invalid domain: incomplete utf-8 byte sequence from index 1"},
      // A control character would make the policy see another name than the resolver.
      {0, std::string("\x05\x01\x00\x03\x0e" "blocked.test\x00x\x01\xbb", 21),
       "invalid domain: control character at index 12"},
      {0, std::string("\x05\x01\x00\x03\x03" "a\x7f" "b\x01\xbb", 10), "invalid domain: control character at index 1"},
      {0, std::string("\x05\x01\x00\x03\x03" "a\nb\x01\xbb", 10), "invalid domain: control character at index 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    auto r = read_all(row.methods, row.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
}

// socks5_reply gives the code with a zero IPv4 address and port. socks5_bound_reply picks type 1
// for 4 address bytes and type 4 for 16, and writes the port big-endian (0x1234 gives 12 34).
TEST(Socks5Replies, Bytes) {
  auto r = socks5_reply(7);
  EXPECT_EQ(Bytes(r.begin(), r.end()), (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(socks5_bound_reply(Bytes{127, 0, 0, 1}, 0x1234), (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
  Bytes v6(16, 0);
  v6[15] = 1;
  Bytes expected{5, 0, 0, 4};
  expected.insert(expected.end(), v6.begin(), v6.end());
  expected.insert(expected.end(), {0, 80});
  EXPECT_EQ(socks5_bound_reply(v6, 80), expected);
}

// Minimum sizes follow from the type: 10 bytes for IPv4, 7 plus the name length for a domain, 22
// for IPv6. An IPv4 host comes back as dotted text.
TEST(Socks5Udp, DatagramRules) {
  auto parse = [](std::string_view d) { return parse_socks5_udp_datagram(as_bytes(d)); };
  // IPv4, exactly the minimum of 10 bytes: empty payload.
  auto v4 = parse(std::string("\0\0\0\x01\x01\x02\x03\x04\x00\x35", 10));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host, "1.2.3.4");
  EXPECT_EQ(v4->port, 53);
  EXPECT_TRUE(v4->payload.empty());
  // The parsed payload points into the datagram, so the datagram is kept in a named string that
  // outlives the result.
  const std::string domain_datagram("\0\0\0\x03\x03""abc\x00\x50hi", 12);  // payload views into it
  auto domain = parse(domain_datagram);
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->host, "abc");
  EXPECT_EQ(as_chars(domain->payload), "hi");
  const std::string v6_datagram = std::string("\0\0\0\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x50x", 4);
  auto v6 = parse(v6_datagram);
  ASSERT_TRUE(v6);
  // IPv6 hosts here come back shortened, so "::1" rather than eight groups.
  EXPECT_EQ(v6->host, "::1");  // shortened, unlike the CONNECT form
  EXPECT_EQ(as_chars(v6->payload), "x");

  // Every one of these must be rejected whole, not parsed partly.
  const std::string dropped[] = {
      std::string("\0\0\0\x01\x01\x02\x03\x04\x00", 9),              // short
      std::string("\0\x01\0\x01\x01\x02\x03\x04\x00\x35", 10),        // reserved
      std::string("\0\0\x01\x01\x01\x02\x03\x04\x00\x35", 10),        // fragment
      std::string("\0\0\0\x02\x01\x02\x03\x04\x00\x35", 10),          // address type
      std::string("\0\0\0\x03\x03""ab\x00", 8),                     // 7 + n not reached
      std::string("\0\0\0\x03", 4),                                  // no length byte
      std::string("\0\0\0\x03\x01\xff\x00\x35", 8),                  // not UTF-8
      std::string("\0\0\0\x03\x03""a\0b\x00\x35", 10),               // control character
      std::string("\0\0\0\x04", 4) + std::string(17, '\0'),          // 21 of 22
  };
  // A failing row is printed as hex, since most rows contain NUL bytes.
  for (const auto& d : dropped) EXPECT_FALSE(parse(d)) << hex_encode(as_bytes(d));
}

TEST(Socks5Udp, AnswerEncoding) {
  // Port 0x0102 is written as bytes 1 2, followed by the payload.
  auto enc = [](std::string_view host) { return encode_socks5_udp_answer(host, 0x0102, as_bytes("p")); };
  // Text that parses as IPv4 goes out as type 1 and IPv6 as type 4. Anything else goes out as type
  // 3 with a length byte.
  EXPECT_EQ(*enc("1.2.3.4"), (Bytes{0, 0, 0, 1, 1, 2, 3, 4, 1, 2, 'p'}));
  Bytes v6{0, 0, 0, 4};
  v6.resize(4 + 15, 0);
  v6.insert(v6.end(), {1, 1, 2, 'p'});
  EXPECT_EQ(*enc("::1"), v6);
  EXPECT_EQ(*enc("ab"), (Bytes{0, 0, 0, 3, 2, 'a', 'b', 1, 2, 'p'}));
  // A leading zero stops the text from being an IPv4 literal.
  EXPECT_EQ(enc("01.2.3.4")->at(3), 3);  // not an IP literal: sent back as a name
  const std::string long_name(256, 'x');
  auto too_long = enc(long_name);
  ASSERT_FALSE(too_long);
  // The one-byte length limits names to 255. The error message quotes the whole name.
  EXPECT_EQ(too_long.error(), "SOCKS5 UDP target host too long: " + long_name);
  EXPECT_TRUE(enc(std::string(255, 'x')));
}

}  // namespace
}  // namespace quorb::proxy
