#include "proxy/http_request.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "policy/matcher.h"

namespace quorb::proxy {
namespace {

// Splits at runs of white space as white_space_len measures them; no empty tokens come out, so
// leading, trailing or doubled white space is skipped.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t ws = white_space_len(text, i);
    if (ws > 0) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Decimal digits only (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked after each digit, so value stays at most 655359 and cannot wrap: 65536 fails at its
    // last digit, while 00080 gives 80.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// True for the empty string, which lets a trailing colon reach parse_port and be rejected there.
bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Lines of a block split at LF, without a trailing CR.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  // A final piece without LF is returned unless it is empty, so text ending in LF yields no extra
  // empty line.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    auto lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    if (lf == std::string_view::npos) {
      done_ = true;
      if (line.empty()) return std::nullopt;
    } else {
      rest_.remove_prefix(lf + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Header lines the proxy does not send on: Proxy-Connection, Proxy-Authorization,
// and Connection (replaced by "Connection: close").
bool dropped_header(std::string_view line) {
  // A line without a colon is never dropped.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = trim_white_space(line.substr(0, colon));
  return ascii_iequal(name, "Proxy-Connection") || ascii_iequal(name, "Proxy-Authorization") ||
         ascii_iequal(name, "Connection");
}

// Whether the header lines carry both Content-Length and Transfer-Encoding
// (RFC 9112 §6.3: a request smuggling vector). Reads a copy of lines.
bool has_both_framing_headers(LineReader lines) {
  // The reader arrives by value, so the caller's reader stays right after the request line;
  // scanning stops at the first empty line.
  bool length = false, encoding = false;
  while (auto line = lines.next()) {
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim_white_space(line->substr(0, colon));
    length = length || ascii_iequal(name, "Content-Length");
    encoding = encoding || ascii_iequal(name, "Transfer-Encoding");
  }
  return length && encoding;
}

}  // namespace

HeaderBlockScan scan_header_block(std::string_view buffered) {
  // The first empty line ends the block; lines end in CR LF or a bare LF.
  std::string_view head = buffered.substr(0, std::min(buffered.size(), kMaxHttpHeaderBlock + 1));
  std::size_t line_start = 0;
  for (auto lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1)) {
    const std::size_t length = lf - line_start;
    // Example: for GET / HTTP/1.1 CR LF CR LF the second LF is at index 17 and the line before it
    // is the lone CR at 16, so the block length is 18. A head starting with LF completes at length
    // 1.
    if (length == 0 || (length == 1 && head[line_start] == '\r')) return {HeaderBlockScan::Status::Complete, lf + 1};
    line_start = lf + 1;
  }
  // Only bytes up to one past the limit were searched; with no end found there, over the limit is
  // TooLarge and anything shorter needs more bytes.
  if (buffered.size() > kMaxHttpHeaderBlock) return {HeaderBlockScan::Status::TooLarge, 0};
  return {HeaderBlockScan::Status::NeedMore, 0};
}

Result<HttpAuthority, std::string> parse_http_authority(std::string_view text, std::uint16_t default_port) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return std::unexpected(std::string("empty HTTP proxy target"));
  // The policy and the resolver must see the same name.
  if (auto at = find_control_char(t)) return std::unexpected(fmt::format("invalid host: control character at index {}", *at));
  // Bracketed form: the host is what lies between the brackets, and a colon right after the
  // closing bracket must be followed by a valid port.
  if (t.front() == '[') {
    auto close = t.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("invalid IPv6 authority: {}", t));
    std::string host(t.substr(1, close - 1));
    std::string_view rest = t.substr(close + 1);
    if (rest.starts_with(':')) {
      auto port = parse_port(rest.substr(1));
      if (!port) return std::unexpected(fmt::format("invalid port: {}", rest.substr(1)));
      return HttpAuthority{std::move(host), *port};
    }
    return HttpAuthority{std::move(host), default_port};
  }
  auto colon = t.rfind(':');
  // Only a last colon followed by digits splits off a port: example.com:8080 gives port 8080,
  // while a:b or :80 is kept whole as the host with the default port.
  if (colon != std::string_view::npos && colon > 0 && all_ascii_digits(t.substr(colon + 1))) {
    auto port = parse_port(t.substr(colon + 1));
    if (!port) return std::unexpected(fmt::format("invalid port: {}", t.substr(colon + 1)));
    return HttpAuthority{std::string(t.substr(0, colon)), *port};
  }
  return HttpAuthority{std::string(t), default_port};
}

Result<HttpProxyRequest, HttpRequestError> parse_http_proxy_request(std::string_view header_block) {
  // A CR that does not end a line would split the head differently for the
  // origin (RFC 9112 §2.2).
  for (auto cr = header_block.find('\r'); cr != std::string_view::npos; cr = header_block.find('\r', cr + 1)) {
    if (cr + 1 == header_block.size() || header_block[cr + 1] != '\n')
      return std::unexpected(HttpRequestError{true, "malformed HTTP proxy request: bare CR"});
  }
  // Invalid UTF-8 is replaced before parsing; text owns the bytes that every later view points
  // into.
  const std::string text = utf8_lossy(header_block);
  LineReader lines(text);
  auto tokens = split_white_space(lines.next().value_or(std::string_view{}));
  if (tokens.size() < 3) return std::unexpected(HttpRequestError{true, "malformed HTTP proxy request"});
  if (has_both_framing_headers(lines))
    return std::unexpected(
        HttpRequestError{true, "malformed HTTP proxy request: both Content-Length and Transfer-Encoding"});
  std::string_view method = tokens[0], target = tokens[1], version = tokens[2];

  if (ascii_iequal(method, "CONNECT")) {
    auto authority = parse_http_authority(target, 443);
    if (!authority) return std::unexpected(HttpRequestError{false, std::move(authority.error())});
    return HttpProxyRequest{std::move(authority->host), authority->port, "http_connect", std::nullopt};
  }

  auto unsupported = [&] {
    return std::unexpected(HttpRequestError{true, fmt::format("unsupported HTTP proxy target: {}", target)});
  };
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !ascii_iequal(target.substr(0, kScheme.size()), kScheme))
    return unsupported();
  std::string_view rest = target.substr(kScheme.size());
  auto slash = rest.find('/');
  std::string_view authority_text = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto authority = parse_http_authority(authority_text, 80);
  if (!authority) return unsupported();

  std::string rewritten = fmt::format("{} {} {}\r\n", method, path, version);
  // Headers are copied up to the first empty line with CR LF endings restored; anything after that
  // line in the block is not sent.
  while (auto line = lines.next()) {
    if (line->empty()) break;
    if (dropped_header(*line)) continue;
    rewritten.append(*line);
    rewritten.append("\r\n");
  }
  rewritten.append("Connection: close\r\n\r\n");
  return HttpProxyRequest{std::move(authority->host), authority->port, "http", std::move(rewritten)};
}

}  // namespace quorb::proxy
