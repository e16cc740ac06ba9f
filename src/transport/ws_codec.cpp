/*
 * Builds the client side of a WebSocket opening and decodes what follows, without doing any I/O
 * itself. ws_build_opening checks the host, path and extra headers and writes the GET request
 * together with its key. ws_check_response later scans the server's head against that key, using
 * ws_accept_value for the expected accept text, and returns how many bytes the head took so that
 * the rest can go to a WsFrameDecoder. ws_encode_frame appends masked client frames.
 * WsFrameDecoder::next keeps state across calls (an open frame, an open fragmented message and a
 * running size), so input may arrive split at any point.
 */
#include "transport/ws_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/text.h"
#include "crypto/hash.h"
#include "transport/host_text.h"
#include "transport/http_status.h"

namespace quorb::transport {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The c != '\0' test is needed because strchr also finds the string's terminating NUL, so without
// it a NUL byte would pass as a token character.
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c));
}

// Visible ASCII, space and tab; no control bytes.
bool valid_header_value(std::string_view v) {
  // Bytes 0x80 and above pass; only control bytes other than tab, and DEL, are refused. For
  // example, "a\r\nb" fails on the CR, and an empty value passes.
  return std::ranges::all_of(v, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// The host as it goes into a URL: an IPv6 literal in brackets.
Result<std::string, std::string> url_host(std::string_view host) {
  if (host.empty()) return fail(std::string("empty host"));
  // Any colon marks the host as an IPv6 literal, so "example.org:80" is refused as an invalid
  // authority rather than split into host and port.
  if (host.find(':') != std::string_view::npos) {
    if (!is_ipv6_literal(host)) return fail(std::string("invalid authority"));
    return authority_host(host);
  }
  for (char c : host) {
    // The same NUL guard as is_token_char; characters such as '/', '@' or a space are refused.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("-._~!$&'()*+,;=%", c));
    if (!ok) return fail(std::string("invalid uri character"));
  }
  return std::string(host);
}

bool valid_target(std::string_view target) {
  return std::ranges::all_of(target, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '#';
  });
}

// Canonical spelling of a further header's name on the wire.
std::string wire_name(const std::string& lowered) {
  if (lowered == "sec-websocket-protocol") return "Sec-WebSocket-Protocol";
  if (lowered == "origin") return "Origin";
  return lowered;
}

}  // namespace

Result<WsOpening, std::string> ws_build_opening(std::string_view host, std::uint16_t port, bool tls,
                                                std::string_view path, const WsHeaders& extra, ByteView key16) {
  // "chat" becomes "/chat" and an empty path becomes "/".
  std::string target = path.starts_with('/') ? std::string(path) : fmt::format("/{}", path);
  auto h = url_host(host);
  if (!h) return fail(fmt::format("invalid websocket request URI: {}", h.error()));
  if (!valid_target(target)) return fail(fmt::format("invalid websocket request URI: {}", "invalid uri character"));

  // The port is left out of Host only for the scheme's default. With tls and 443 this gives
  // "example.org"; with tls and 80 it gives "example.org:80".
  bool default_port = (tls && port == 443) || (!tls && port == 80);
  std::string host_value = default_port ? *h : fmt::format("{}:{}", *h, port);
  if (!valid_header_value(host_value))
    return fail(std::string("invalid websocket host header: failed to parse header value"));

  // Lower-case name, wire name, value; the first five are always written first.
  std::string key = base64_encode(key16);
  // The fixed fields sit at indices 0..4 so that kFixedNames lines up by index and fields[4] is
  // the key returned at the end.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"host", host_value},       {"connection", "Upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"},
      {"sec-websocket-key", key},
  };
  static constexpr const char* kFixedNames[] = {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                                "Sec-WebSocket-Key"};
  for (const auto& [name, value] : extra) {
    if (name.empty() || !std::ranges::all_of(name, is_token_char))
      return fail(fmt::format("invalid websocket header name '{}': invalid HTTP header name", name));
    if (!valid_header_value(value))
      return fail(fmt::format("invalid websocket header value for '{}': failed to parse header value", name));
    std::string low = ascii_lower(name);
    auto it = std::ranges::find_if(fields, [&](const auto& f) { return f.first == low; });
    if (it != fields.end())
      it->second = value;
    else
      fields.emplace_back(low, value);
  }

  std::string req = fmt::format("GET {} HTTP/1.1\r\n", target);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Fixed fields keep their canonical spelling even when an extra header replaced their value;
    // later names go out lower-case unless wire_name spells them.
    std::string name = i < std::size(kFixedNames) ? kFixedNames[i] : wire_name(fields[i].first);
    req += fmt::format("{}: {}\r\n", name, fields[i].second);
  }
  req += "\r\n";
  return WsOpening{std::move(req), fields[4].second};
}

// The key is hashed as the text that was sent, not decoded from Base64. The 20-byte digest comes
// out as 28 Base64 characters.
std::string ws_accept_value(std::string_view key) {
  crypto::Hasher sha1(crypto::HashAlg::Sha1);
  sha1.update(as_bytes(key));
  sha1.update(as_bytes(kGuid));
  return base64_encode(sha1.finish().view());
}

std::optional<Result<std::size_t, std::string>> ws_check_response(ByteView buf, std::string_view key) {
  std::string_view text = as_chars(buf);
  auto end = text.find("\r\n\r\n");
  // With no blank line yet, waiting is given up once the buffer exceeds kWsMaxResponseHead;
  // otherwise nullopt asks for more input.
  if (end == std::string_view::npos) {
    if (buf.size() > kWsMaxResponseHead) return fail(std::string("server reply head is too large"));
    return std::nullopt;
  }
  std::size_t head_len = end + 4;
  // A complete head longer than the limit, counting its terminator, is refused too, so the outcome
  // does not depend on how the bytes were split across reads.
  if (head_len > kWsMaxResponseHead) return fail(std::string("server reply head is too large"));
  std::string_view head = text.substr(0, end);

  // With no CRLF in the head, line_end is npos and the status line is the whole head; pos then
  // starts at the end and no header lines are read.
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols"
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12 ||
      !std::all_of(status_line.begin() + 9, status_line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (status_line.size() > 12 && status_line[12] != ' '))
    return fail(std::string("invalid HTTP status line in server reply"));
  // Digits 9..11 were checked above, so "HTTP/1.1 101 Switching Protocols" gives 1*100+0*10+1 =
  // 101. A reason phrase is optional and ignored, while "HTTP/1.1 1011" has already failed because
  // index 12 is not a space.
  int status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');

  // The verdicts at 201 are reached only after every header line has parsed. A line without a
  // colon fails at once, even in a non-101 reply.
  bool upgrade_ok = false, connection_ok = false, accept_seen = false, accept_ok = false;
  bool extension = false, protocol = false;
  std::string expected_accept = ws_accept_value(key);
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    pos = next == std::string_view::npos ? head.size() : next + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(std::string("invalid header line in server reply"));
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (ascii_iequal(name, "upgrade")) {
      // A later Upgrade header overwrites an earlier result, so the last one decides; the same
      // holds for Sec-WebSocket-Accept.
      upgrade_ok = ascii_iequal(value, "websocket");
    } else if (ascii_iequal(name, "connection")) {
      std::size_t start = 0;
      // Connection tokens are OR'd across lines and commas, so "keep-alive, Upgrade" passes. The
      // break on npos ends the loop after the last token.
      while (start <= value.size()) {
        auto comma = value.find(',', start);
        std::string_view token =
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        if (ascii_iequal(token, "upgrade")) connection_ok = true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (ascii_iequal(name, "sec-websocket-accept")) {
      accept_seen = true;
      accept_ok = value == expected_accept;
    } else if (ascii_iequal(name, "sec-websocket-extensions")) {
      // The mere presence of an extensions or protocol header, with any value, fails the checks at
      // 206 and 207.
      extension = true;
    } else if (ascii_iequal(name, "sec-websocket-protocol")) {
      protocol = true;
    }
  }
  if (status != 101) return fail(fmt::format("HTTP error: {}", http_status_text(static_cast<std::uint16_t>(status))));
  if (!upgrade_ok) return fail(std::string("missing \"Upgrade: websocket\" in server reply"));
  if (!connection_ok) return fail(std::string("missing \"Connection: upgrade\" in server reply"));
  if (!accept_seen) return fail(std::string("missing \"Sec-WebSocket-Accept\" in server reply"));
  if (!accept_ok) return fail(std::string("key mismatch in \"Sec-WebSocket-Accept\" header"));
  if (extension) return fail(std::string("server selected an extension that was not offered"));
  if (protocol) return fail(std::string("server selected a subprotocol that was not offered"));
  // head_len includes the CRLFCRLF, so the bytes of buf from head_len onward are the first frame
  // bytes.
  return head_len;
}

// FIN is always set, so each call makes one whole message, and the mask bit is always set in the
// length byte.
void ws_encode_frame(Bytes& out, WsOpcode opcode, ByteView payload, std::array<std::uint8_t, 4> mask) {
  out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
  std::size_t n = payload.size();
  // 125 encodes as the single byte 0xFD. Lengths 126..65535 use marker 126 plus two big-endian
  // bytes, so 300 gives 0xFE 0x01 0x2C. Anything larger uses 127 plus eight bytes.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(0x80 | 126);
    put_be16(out, static_cast<std::uint16_t>(n));
  } else {
    out.push_back(0x80 | 127);
    put_be64(out, n);
  }
  out.insert(out.end(), mask.begin(), mask.end());
  std::size_t start = out.size();
  // The pointer is taken after the resize because resizing may reallocate; mask[i & 3] cycles
  // through the four mask bytes.
  out.resize(start + n);
  std::uint8_t* dst = out.data() + start;
  for (std::size_t i = 0; i < n; ++i) dst[i] = payload[i] ^ mask[i & 3];
}

Result<WsFrameDecoder::Step, std::string> WsFrameDecoder::next(ByteView in) {
  using Kind = Event::Kind;
  // Inside a data frame's payload, as many bytes are handed out as are both available and still
  // owed. Text bytes are consumed with no event, which is how text is skipped.
  if (in_frame_) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    if (n == 0) return Step{};
    remaining_ -= n;
    if (remaining_ == 0) in_frame_ = false;
    if (frame_text_) return Step{n, std::nullopt};
    // A payload can come in pieces: a 10-byte frame with 4 bytes available yields Data of 4 and
    // leaves remaining_ at 6.
    return Step{n, Event{Kind::Data, in.first(n)}};
  }

  if (in.size() < 2) return Step{};
  std::uint8_t b0 = in[0], b1 = in[1];
  bool fin = b0 & 0x80;
  if (b0 & 0x70) return fail(std::string("reserved bits are non-zero"));
  std::uint8_t op = b0 & 0x0f;
  if (b1 & 0x80) return fail(std::string("received a masked frame from the server"));
  std::uint64_t len = b1 & 0x7f;
  std::size_t header = 2;
  if (len == 126) {
    if (in.size() < 4) return Step{};
    len = load_be16(in.data() + 2);
    header = 4;
  } else if (len == 127) {
    if (in.size() < 10) return Step{};
    len = load_be64(in.data() + 2);
    header = 10;
    // A length with the top bit set is refused; data frames are further bounded by kMaxFrame at
    // 275.
    if (len >> 63) return fail(std::string("invalid frame length"));
  }

  bool control = op >= 8;
  // Control frames come back whole in one step and never touch the message state, so they may
  // arrive between the fragments of a data message.
  if (control) {
    if (op != 8 && op != 9 && op != 10) return fail(fmt::format("unknown opcode {}", op));
    if (!fin) return fail(std::string("fragmented control frame"));
    if (len > 125) return fail(std::string("control frame too big"));
    // The step waits until the whole control payload is buffered; payload points into the caller's
    // input.
    if (in.size() < header + len) return Step{};
    ByteView payload = in.subspan(header, static_cast<std::size_t>(len));
    Kind kind = op == 8 ? Kind::Close : op == 9 ? Kind::Ping : Kind::Pong;
    // A close payload of one byte is refused, while 0 or 2..125 bytes pass.
    if (kind == Kind::Close && len == 1) return fail(std::string("invalid close frame"));
    return Step{header + static_cast<std::size_t>(len), Event{kind, payload}};
  }

  if (op != 0 && op != 1 && op != 2) return fail(fmt::format("unknown opcode {}", op));
  if (op == 0 && !in_message_) return fail(std::string("continuation frame without a started message"));
  if (op != 0 && in_message_) return fail(std::string("expected a continuation frame"));
  if (len > kMaxFrame) return fail(std::string("frame too large"));
  // The first frame of a message resets its type and running size; continuation frames inherit
  // message_text_.
  if (op != 0) {
    message_text_ = op == 1;
    message_size_ = 0;
  }
  message_size_ += len;
  // With 16 MiB fragments, four reach exactly 64 MiB and pass, and the fifth makes 80 MiB and
  // fails.
  if (message_size_ > kMaxMessage) return fail(std::string("message too large"));
  in_message_ = !fin;
  frame_text_ = message_text_;
  remaining_ = len;
  // A zero-length data frame consumes only its header and yields no event, so an empty binary
  // message produces no Data.
  in_frame_ = len > 0;
  return Step{header, std::nullopt};
}

}  // namespace quorb::transport
