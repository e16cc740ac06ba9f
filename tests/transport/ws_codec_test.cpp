/*
 * Tests the WebSocket codec with no socket: building the opening request from host, port, TLS
 * flag, path and extra headers with a fixed 16-byte key, checking the server's 101 reply and its
 * accept value, encoding masked client frames, and decoding server frames. The decode helper
 * drives WsFrameDecoder::next the way a reader does: it adds input only when next consumes nothing
 * and yields no event, and it erases the consumed bytes after every step. Server frames come from
 * server_frame, so the decoder tests also run the helper the transport tests use.
 */
#include "transport/ws_codec.h"

#include <gtest/gtest.h>

#include <array>

#include "ws_server_frame.h"

namespace quorb::transport {
namespace {

// A fixed key makes the request bytes predictable; the expected key text in the tests is this key
// in Base64.
const std::array<std::uint8_t, 16> kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Returns the text between "\r\nHost: ", which is eight characters long, and the next CRLF.
std::string host_line(const std::string& request) {
  auto start = request.find("\r\nHost: ") + 8;
  return request.substr(start, request.find("\r\n", start) - start);
}

TEST(WsOpening, RequestBytesInTheirFixedOrder) {
  // Port 8443 is not the TLS default, so it stays in the Host header, and the path "ws" gains a
  // leading slash.
  auto o = ws_build_opening("example.com", 8443, true, "ws", {}, kKey);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->request,
            "GET /ws HTTP/1.1\r\n"
            "Host: example.com:8443\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
            "\r\n");
  EXPECT_EQ(o->key, "AAECAwQFBgcICQoLDA0ODw==");
}

struct HostCase {
  const char* host;
  std::uint16_t port;
  bool tls;
  const char* expect;
};

// The port is left out only when it is the default for the TLS flag, 443 with TLS and 80 without;
// IPv6 literals are bracketed with or without a port.
TEST(WsOpening, HostHeaderRules) {
  const HostCase cases[] = {
      {"example.com", 443, true, "example.com"},   {"example.com", 8443, true, "example.com:8443"},
      {"example.com", 80, false, "example.com"},   {"example.com", 443, false, "example.com:443"},
      {"example.com", 80, true, "example.com:80"}, {"192.0.2.1", 8080, false, "192.0.2.1:8080"},
      {"::1", 8080, false, "[::1]:8080"},          {"2001:db8::1", 443, true, "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    auto o = ws_build_opening(c.host, c.port, c.tls, "/", {}, kKey);
    ASSERT_TRUE(o) << c.host << ": " << o.error();
    EXPECT_EQ(host_line(o->request), c.expect) << c.host << " " << c.port;
  }
}

TEST(WsOpening, PathAndQueryKeptAsGiven) {
  auto o = ws_build_opening("h", 80, false, "/a/b?x=1&y=2", {}, kKey);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->request.starts_with("GET /a/b?x=1&y=2 HTTP/1.1\r\n"));
  o = ws_build_opening("h", 80, false, "/", {}, kKey);
  EXPECT_TRUE(o->request.starts_with("GET / HTTP/1.1\r\n"));
}

// A header whose name matches a fixed one without regard to case replaces that line's value in
// place, as HOST does for Host; the others follow the key in the given order, known names in their
// usual spelling and other names in lower case.
TEST(WsOpening, ExtraHeadersReplaceOrFollow) {
  WsHeaders extra = {
      {"origin", "https://o.example"}, {"X-Extra", "1"}, {"HOST", "other.example"}, {"sec-websocket-protocol", "p"}};
  auto o = ws_build_opening("h", 80, false, "/", extra, kKey);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->request,
            "GET / HTTP/1.1\r\n"
            "Host: other.example\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
            "Origin: https://o.example\r\n"
            "x-extra: 1\r\n"
            "Sec-WebSocket-Protocol: p\r\n"
            "\r\n");
}

TEST(WsOpening, Refusals) {
  struct Case {
    const char* host;
    const char* path;
    WsHeaders headers;
    const char* error;
  };
  // Errors carry a prefix naming the check: a colon in the host makes an invalid authority, spaces
  // or slashes make invalid characters.
  const Case cases[] = {
      {"", "/", {}, "invalid websocket request URI: empty host"},
      {"a b", "/", {}, "invalid websocket request URI: invalid uri character"},
      {"a/b", "/", {}, "invalid websocket request URI: invalid uri character"},
      {"a:b", "/", {}, "invalid websocket request URI: invalid authority"},
      {"h", "/a b", {}, "invalid websocket request URI: invalid uri character"},
      {"h", "/", {{"bad name", "v"}}, "invalid websocket header name 'bad name': invalid HTTP header name"},
      {"h", "/", {{"x", "a\nb"}}, "invalid websocket header value for 'x': failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto o = ws_build_opening(c.host, 80, false, c.path, c.headers, kKey);
    ASSERT_FALSE(o) << c.host;
    EXPECT_EQ(o.error(), c.error);
  }
}

TEST(WsResponse, AcceptValueOfTheRfcExample) {
  EXPECT_EQ(ws_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsResponse, Checks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Mixed case in Upgrade and a Connection list that contains Upgrade are both accepted.
  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  auto r = ws_check_response(as_bytes(ok + "\x82\x01x"), key);
  ASSERT_TRUE(r && *r);
  // The result is the length of the head only; the frame bytes after it are left for the frame
  // decoder.
  EXPECT_EQ(**r, ok.size());
  // Without the final CRLF the head is not complete yet, so no result at all, neither success nor
  // error.
  EXPECT_FALSE(ws_check_response(as_bytes(ok.substr(0, ok.size() - 2)), key).has_value());

  struct Case {
    std::string reply;
    const char* error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP error: 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "missing \"Upgrade: websocket\" in server reply"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "missing \"Connection: upgrade\" in server reply"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "AAAA\r\n\r\n",
       "key mismatch in \"Sec-WebSocket-Accept\" header"},
      {"HTTP/1.0 101 Switching Protocols\r\n\r\n", "invalid HTTP status line in server reply"},
      {"garbage\r\n\r\n", "invalid HTTP status line in server reply"},
  };
  for (const auto& c : cases) {
    auto e = ws_check_response(as_bytes(c.reply), key);
    ASSERT_TRUE(e && !*e) << c.reply;
    EXPECT_EQ(e->error(), c.error);
  }
  // A head already longer than kWsMaxResponseHead with no end in sight is refused rather than
  // waited on.
  std::string huge = "HTTP/1.1 101 X\r\n" + std::string(kWsMaxResponseHead, 'a');
  auto e = ws_check_response(as_bytes(huge), key);
  ASSERT_TRUE(e && !*e);
}

// The length form follows the payload size: 3 fits the seven-bit field, 300 needs the 16-bit form
// (4 header bytes, 4 mask bytes, 300 payload), and 70000 the 64-bit form, with a ten-byte header.
TEST(WsFrame, EncodeMasksAndPicksTheLengthForm) {
  Bytes out;
  ws_encode_frame(out, WsOpcode::Binary, as_bytes("abc"), {1, 2, 3, 4});
  EXPECT_EQ(hex_encode(out), "828301020304606060");
  out.clear();
  ws_encode_frame(out, WsOpcode::Binary, Bytes(300, 0), {0, 0, 0, 0});
  EXPECT_EQ(hex_encode(ByteView(out).first(4)), "82fe012c");
  EXPECT_EQ(out.size(), 4 + 4 + 300u);
  out.clear();
  ws_encode_frame(out, WsOpcode::Binary, Bytes(70000, 0), {0, 0, 0, 0});
  EXPECT_EQ(hex_encode(ByteView(out).first(10)), "82ff0000000000011170");
}

// Feeds input in pieces of `step` bytes the way a reader would and collects
// what the decoder gives.
struct Decoded {
  std::string data;
  std::vector<std::pair<WsFrameDecoder::Event::Kind, std::string>> control;
  std::string error;
};

// Feeds at most `step` new bytes each time the decoder asks for more, and stops at the first error
// or once every byte has been fed and nothing is left to decode.
Decoded decode(const Bytes& wire, std::size_t step) {
  WsFrameDecoder d;
  Decoded out;
  Bytes buf;
  std::size_t fed = 0;
  for (;;) {
    auto r = d.next(buf);
    if (!r) {
      out.error = r.error();
      return out;
    }
    // Nothing consumed and no event means the decoder needs more bytes than the buffer holds.
    if (r->consumed == 0 && !r->event) {
      if (fed == wire.size()) return out;
      std::size_t n = std::min(step, wire.size() - fed);
      buf.insert(buf.end(), wire.begin() + static_cast<std::ptrdiff_t>(fed),
                 wire.begin() + static_cast<std::ptrdiff_t>(fed + n));
      fed += n;
      continue;
    }
    if (r->event) {
      if (r->event->kind == WsFrameDecoder::Event::Kind::Data)
        out.data.append(as_chars(r->event->payload));
      else
        out.control.emplace_back(r->event->kind, std::string(as_chars(r->event->payload)));
    }
    // Consumed bytes are dropped so the next call starts at the following unread byte.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->consumed));
  }
}

using test::server_frame;

TEST(WsFrame, DecoderStreamsBinaryDropsTextAndGivesControlFramesWhole) {
  Bytes wire;
  auto add = [&](Bytes f) { wire.insert(wire.end(), f.begin(), f.end()); };
  // A text message dropped, a fragmented binary message with a Ping between its parts, an empty
  // Pong and a Close; every step size must give the same data and the same three control events.
  add(server_frame(0x81, "text is dropped"));
  add(server_frame(0x02, "frag"));  // binary, not final
  add(server_frame(0x89, "ping!"));
  add(server_frame(0x00, "ment"));
  add(server_frame(0x80, "ed"));
  add(server_frame(0x82, std::string(1000, 'z')));
  add(server_frame(0x8a, ""));
  add(server_frame(0x88, "\x03\xe8"));
  for (std::size_t step : {1u, 3u, 7u, 4096u}) {
    auto d = decode(wire, step);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.data, "fragmented" + std::string(1000, 'z')) << step;
    ASSERT_EQ(d.control.size(), 3u);
    EXPECT_EQ(d.control[0].first, WsFrameDecoder::Event::Kind::Ping);
    EXPECT_EQ(d.control[0].second, "ping!");
    EXPECT_EQ(d.control[1].first, WsFrameDecoder::Event::Kind::Pong);
    EXPECT_EQ(d.control[2].first, WsFrameDecoder::Event::Kind::Close);
    EXPECT_EQ(d.control[2].second, "\x03\xe8");
  }
}

TEST(WsFrame, DecoderRefusals) {
  struct Case {
    Bytes wire;
    const char* error;
  };
  // A length marker of 127 followed by a 64-bit length one above kMaxFrame.
  Bytes too_large{0x82, 127};
  put_be64(too_large, WsFrameDecoder::kMaxFrame + 1);
  Bytes huge_len{0x82, 127};
  // A length with the top bit set is refused as invalid, not as too large.
  put_be64(huge_len, 1ull << 63);
  const Case cases[] = {
      {{0x82, 0x81, 1, 2, 3, 4, 0}, "received a masked frame from the server"},
      {{0xc2, 0x00}, "reserved bits are non-zero"},
      {{0x83, 0x00}, "unknown opcode 3"},
      {{0x8b, 0x00}, "unknown opcode 11"},
      {{0x09, 0x00}, "fragmented control frame"},
      {server_frame(0x89, std::string(126, 'p')), "control frame too big"},
      {{0x80, 0x00}, "continuation frame without a started message"},
      {{0x02, 0x00, 0x82, 0x00}, "expected a continuation frame"},
      {{0x88, 0x01, 0x03}, "invalid close frame"},
      {too_large, "frame too large"},
      {huge_len, "invalid frame length"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.wire, 64).error, c.error) << hex_encode(c.wire);

  // A fragmented message may not grow past the message limit.
  WsFrameDecoder d;
  // Every frame declares kMaxFrame bytes: the first is a binary frame without the final bit and
  // the rest are continuations, each payload fed in 1 MiB zero-filled pieces.
  Bytes header{0x02, 127};
  put_be64(header, WsFrameDecoder::kMaxFrame);
  std::string error;
  for (int i = 0; i < 5 && error.empty(); ++i) {
    header[0] = i == 0 ? 0x02 : 0x00;
    // A header is refused with "message too large" once adding its length would take the joined
    // message past the limit, within five frames.
    auto r = d.next(header);
    if (!r) {
      error = r.error();
      break;
    }
    Bytes payload(1 << 20, 0);
    for (std::uint64_t left = WsFrameDecoder::kMaxFrame; left > 0;) {
      auto p = d.next(ByteView(payload).first(std::min<std::uint64_t>(left, payload.size())));
      left -= p->consumed;
    }
  }
  EXPECT_EQ(error, "message too large");
}

}  // namespace
}  // namespace quorb::transport
