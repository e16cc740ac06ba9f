/*
 * Checks the HTTP proxy parsing helpers against fixed inputs: parse_http_authority on host and
 * port text, scan_header_block on where a request head ends and when it is too large,
 * parse_http_proxy_request on whole heads and their rewrite, and the UTF-8 helpers the rewrite
 * relies on. The table tests hold one row per case, and a null host in a row means the call must
 * fail with exactly that row's error text. Error texts are compared verbatim, so changing a
 * message in the parser means changing the rows too.
 */
#include "proxy/http_request.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace quorb::proxy {
namespace {

// One authority case: the text, the port used when the text names none, and either the expected
// host and port or, when host is null, the exact error message.
struct AuthorityRow {
  const char* text;
  std::uint16_t default_port;
  const char* host;  // null: error
  std::uint16_t port;
  const char* error;
};

TEST(HttpAuthority, Table) {
  // Rows expect outer white space trimmed, leading zeros and port 0 accepted, and brackets
  // stripped from IPv6 hosts with anything after the bracket ignored. Unbracketed text splits at
  // its last colon, so "fe80::1" gives host "fe80:" and port 1, yet "a:b", ":80" and
  // "user:pass@host" stay whole hosts with the default port. Control-character errors give the
  // byte index, e.g. 12 for the byte that follows the 12 bytes of "blocked.test".
  const AuthorityRow rows[] = {
      {"origin", 443, "origin", 443, nullptr},
      {"origin:8443", 443, "origin", 8443, nullptr},
      {"  origin:81 \t", 80, "origin", 81, nullptr},
      {"Origin:0", 80, "Origin", 0, nullptr},
      {"origin:65535", 80, "origin", 65535, nullptr},
      {"origin:000080", 443, "origin", 80, nullptr},
      {"[::1]:8080", 443, "::1", 8080, nullptr},
      {"[::1]", 443, "::1", 443, nullptr},
      {"[::1]junk", 443, "::1", 443, nullptr},
      {"[]:7", 443, "", 7, nullptr},
      {"fe80::1", 443, "fe80:", 1, nullptr},
      {"a:b", 80, "a:b", 80, nullptr},
      {":80", 443, ":80", 443, nullptr},
      {"user:pass@host", 80, "user:pass@host", 80, nullptr},
      {"[::1", 443, nullptr, 0, "invalid IPv6 authority: [::1"},
      {"[::1]:", 443, nullptr, 0, "invalid port: "},
      {"[::1]:x", 443, nullptr, 0, "invalid port: x"},
      {"[::1]:+80", 443, nullptr, 0, "invalid port: +80"},
      {"host:", 443, nullptr, 0, "invalid port: "},
      {"host:70000", 443, nullptr, 0, "invalid port: 70000"},
      {"", 443, nullptr, 0, "empty HTTP proxy target"},
      {" \t ", 443, nullptr, 0, "empty HTTP proxy target"},
      {"a\tb:80", 443, nullptr, 0, "invalid host: control character at index 1"},
      {"blocked.test\x7f:80", 443, nullptr, 0, "invalid host: control character at index 12"},
      {"[::1\x01]:80", 443, nullptr, 0, "invalid host: control character at index 4"},
  };
  for (const auto& row : rows) {
    // Labels any failure with the row's text, since the loop body is the same for every row.
    SCOPED_TRACE(row.text);
    auto r = parse_http_authority(row.text, row.default_port);
    if (row.host) {
      // ASSERT_TRUE returns from the whole test body, so a failing row also skips the rows after
      // it.
      ASSERT_TRUE(r) << r.error();
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(*r, (HttpAuthority{row.host, row.port}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), row.error);
    }
  }
}

TEST(HttpHeaderBlock, SizeLimitBoundaries) {
  // The head is 31 bytes and the terminator 4, so block(8192) pads with 8157 'a' bytes; total must
  // be at least 35 or the size_t subtraction wraps.
  auto block = [](std::size_t total) {  // a complete block of exactly total bytes
    std::string head = "GET http://o/ HTTP/1.1\r\nX-Pad: ";
    return head + std::string(total - head.size() - 4, 'a') + "\r\n\r\n";
  };
  using S = HeaderBlockScan::Status;
  EXPECT_EQ(scan_header_block(block(8192)).status, S::Complete);
  EXPECT_EQ(scan_header_block(block(8192)).length, 8192u);
  // The byte that completes the block is read before the size check.
  EXPECT_EQ(scan_header_block(block(8193)).status, S::Complete);
  // A block of 8194 bytes fails where 8193 passes: the scan accepts a block ending one byte past
  // the 8192 limit, but not two.
  EXPECT_EQ(scan_header_block(block(8194)).status, S::TooLarge);
  // With no empty line, 8192 bytes still wait for more, but an 8193rd byte makes the unterminated
  // prefix too large.
  EXPECT_EQ(scan_header_block(std::string(8192, 'a')).status, S::NeedMore);
  EXPECT_EQ(scan_header_block(std::string(8193, 'a')).status, S::TooLarge);
  // Bytes after the block do not count.
  auto with_body = block(100) + std::string(10000, 'b');
  // length covers only the 100 bytes of the head; the 10000 body bytes after it are left to the
  // caller.
  EXPECT_EQ(scan_header_block(with_body).length, 100u);
  EXPECT_EQ(scan_header_block("GET").status, S::NeedMore);
  // Lines may end in a bare LF; the first empty line ends the block.
  EXPECT_EQ(scan_header_block("GET http://o/ HTTP/1.1\nA: 1\n\nbody").length, 29u);
  // Worked lengths: the request line with LF is 23 bytes, "A: 1" with LF or CRLF is 5 or 6, and
  // the empty line is 1 or 2, giving 29, 31 and 30.
  EXPECT_EQ(scan_header_block("GET http://o/ HTTP/1.1\r\nA: 1\n\r\nbody").length, 31u);
  EXPECT_EQ(scan_header_block("GET http://o/ HTTP/1.1\nA: 1\r\n\n").length, 30u);
  // A trailing CR alone does not finish the empty line, so the scan waits for its LF.
  EXPECT_EQ(scan_header_block("GET http://o/ HTTP/1.1\nA: 1\r\n\r").status, S::NeedMore);
}

// One request case: rewritten is the head sent on to the origin (none for CONNECT or on failure),
// and bad_request says whether a failure asks the proxy to answer 400.
struct RequestRow {
  std::string block;
  const char* host;  // null: error
  std::uint16_t port;
  const char* label;
  std::optional<std::string> rewritten;
  bool bad_request;
  const char* error;
};

TEST(HttpProxyRequest, Table) {
  const RequestRow rows[] = {
      {"CONNECT origin HTTP/1.1\r\n\r\n", "origin", 443, "http_connect", std::nullopt, false, nullptr},
      {"connect origin:8443 HTTP/1.1\r\nHost: origin\r\n\r\n", "origin", 8443, "http_connect", std::nullopt, false,
       nullptr},
      {"CONNECT [::1]:8080 HTTP/1.1\r\n\r\n", "::1", 8080, "http_connect", std::nullopt, false, nullptr},
      {"GET http://origin HTTP/1.1\r\nHost: origin\r\n\r\n", "origin", 80, "http",
       "GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n", false, nullptr},
      {"GET HTTP://Origin:8080/a?b HTTP/1.0\r\n\r\n", "Origin", 8080, "http", "GET /a?b HTTP/1.0\r\nConnection: close\r\n\r\n",
       false, nullptr},
      {"HEAD http://[::1]:81/x/y HTTP/1.1 extra tokens\r\n\r\n", "::1", 81, "http",
       "HEAD /x/y HTTP/1.1\r\nConnection: close\r\n\r\n", false, nullptr},
      // Split on any Unicode white space (here U+00A0), lines at bare LF.
      {"GET\xC2\xA0http://o/p HTTP/1.1\nA: 1\n\n", "o", 80, "http", "GET /p HTTP/1.1\r\nA: 1\r\nConnection: close\r\n\r\n",
       false, nullptr},
      {"GET /index.html HTTP/1.1\r\n\r\n", nullptr, 0, nullptr, std::nullopt, true,
       "unsupported HTTP proxy target: /index.html"},
      {"GET https://origin/ HTTP/1.1\r\n\r\n", nullptr, 0, nullptr, std::nullopt, true,
       "unsupported HTTP proxy target: https://origin/"},
      {"GET http://origin:99999/ HTTP/1.1\r\n\r\n", nullptr, 0, nullptr, std::nullopt, true,
       "unsupported HTTP proxy target: http://origin:99999/"},
      {"GET http:// HTTP/1.1\r\n\r\n", nullptr, 0, nullptr, std::nullopt, true, "unsupported HTTP proxy target: http://"},
      {"GET http://o/\r\n\r\n", nullptr, 0, nullptr, std::nullopt, true, "malformed HTTP proxy request"},
      {"\r\nGET http://o/ HTTP/1.1\r\n\r\n", nullptr, 0, nullptr, std::nullopt, true, "malformed HTTP proxy request"},
      {"CONNECT [::1 HTTP/1.1\r\n\r\n", nullptr, 0, nullptr, std::nullopt, false, "invalid IPv6 authority: [::1"},
      {"CONNECT host: HTTP/1.1\r\n\r\n", nullptr, 0, nullptr, std::nullopt, false, "invalid port: "},
      {"CONNECT host:70000 HTTP/1.1\r\n\r\n", nullptr, 0, nullptr, std::nullopt, false, "invalid port: 70000"},
      {"GET http://o/ HTTP/1.1\r\nHost: o\rX: y\r\n\r\n", nullptr, 0, nullptr, std::nullopt, true,
       "malformed HTTP proxy request: bare CR"},
      {"POST http://o/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr, 0, nullptr,
       std::nullopt, true, "malformed HTTP proxy request: both Content-Length and Transfer-Encoding"},
      {"CONNECT o:443 HTTP/1.1\r\ntransfer-encoding: chunked\r\ncontent-length: 0\r\n\r\n", nullptr, 0, nullptr,
       std::nullopt, true, "malformed HTTP proxy request: both Content-Length and Transfer-Encoding"},
      {std::string("CONNECT blocked.test\0.x:443 HTTP/1.1\r\n\r\n", 40), nullptr, 0, nullptr, std::nullopt, false,
       "invalid host: control character at index 12"},
      {"GET http://blocked.test\x01.x/ HTTP/1.1\r\n\r\n", nullptr, 0, nullptr, std::nullopt, true,
       "unsupported HTTP proxy target: http://blocked.test\x01.x/"},
  };
  for (const auto& row : rows) {
    // SCOPED_TRACE prints the raw head, so a failing row shows its exact bytes.
    SCOPED_TRACE(row.block);
    auto r = parse_http_proxy_request(row.block);
    if (row.host) {
      // On failure the error carries both the message and whether to answer 400.
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->host, row.host);
      EXPECT_EQ(r->port, row.port);
      // source_label tells a CONNECT tunnel ("http_connect") from a forwarded request ("http").
      EXPECT_EQ(r->source_label, row.label);
      EXPECT_EQ(r->rewritten, row.rewritten);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().send_bad_request, row.bad_request);
      EXPECT_EQ(r.error().message, row.error);
    }
  }
}

TEST(HttpProxyRequest, RewriteDropsProxyHeadersAndAsksForClose) {
  // Every header named Proxy-Connection, whatever its case or the white space around the name, is
  // dropped, and so is Proxy-Authorization. X-Proxy-Connection and the line without a colon pass
  // through in order, and the client's Connection header gives way to Connection: close at the end
  // of the head.
  const std::string block =
      "GET http://origin:8080/a HTTP/1.1\r\n"
      "Host: origin:8080\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "proxy-connection : x\r\n"
      "  PROXY-CONNECTION\t: y\r\n"
      "X-Proxy-Connection: stays\r\n"
      "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
      "Connection: keep-alive\r\n"
      "line without colon\r\n"
      "User-Agent: t \xFF\xFE\r\n"
      "\r\n";
  auto r = parse_http_proxy_request(block);
  ASSERT_TRUE(r);
  // Each of the two invalid bytes in the User-Agent value becomes its own U+FFFD, so the value
  // grows from 2 to 6 bytes.
  EXPECT_EQ(*r->rewritten,
            "GET /a HTTP/1.1\r\n"
            "Host: origin:8080\r\n"
            "X-Proxy-Connection: stays\r\n"
            "line without colon\r\n"
            "User-Agent: t \xEF\xBF\xBD\xEF\xBF\xBD\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(Utf8, CheckAndLossyDecode) {
  // check_utf8 returns an empty optional for valid text and otherwise an error for the first bad
  // sequence, whose message gives its length in bytes and start index. A sequence cut off by the
  // end of the text is reported as incomplete instead.
  EXPECT_FALSE(check_utf8("plain \xE2\x82\xAC \xF0\x9F\x98\x80"));
  auto bad = check_utf8("ab\xFF");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->to_string(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(check_utf8("\xE2\x82x")->to_string(), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(check_utf8("a\xE2\x82")->to_string(), "incomplete utf-8 byte sequence from index 1");
  // These two multi-byte inputs are rejected at their first byte, so the reported length is 1.
  EXPECT_EQ(check_utf8("\xED\xA0\x80")->to_string(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(check_utf8("\xC0\xAF")->to_string(), "invalid utf-8 sequence of 1 bytes from index 0");
  // Each maximal ill-formed part becomes one U+FFFD.
  EXPECT_EQ(utf8_lossy("a\xE2\x82x\xFF\xF0\x9F"), "a\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD");
  // trim_white_space strips Unicode white space from both ends only, keeping the inner space of "x
  // y"; input made only of white space leaves an empty string.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 x y\xC2\xA0\t"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
}

}  // namespace
}  // namespace quorb::proxy
