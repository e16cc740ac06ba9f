/*
 * Implements the obfs-http wrapper. The outgoing request gets an HTTP GET upgrade head in front of
 * it, and the length of the server's response header is measured so the decoder can skip it. The
 * layer is active only when the node's plug-in mode is Http. Host and path come from the node's
 * options, with defaults when they are absent or blank.
 */
#include "protocol/shadowsocks/obfs_http.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"


namespace quorb::protocol::shadowsocks {
namespace {

// An option that is absent or made only of whitespace counts as unset. Any other value is returned
// exactly as written, without trimming.
std::optional<std::string> non_blank_option(const ObfsHttpConfig& config, const std::string& key) {
  auto it = config.options.find(key);
  if (it == config.options.end()) return std::nullopt;
  const bool blank = std::ranges::all_of(it->second, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  if (blank) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<ObfsHttpSettings> obfs_http_settings(const std::optional<ObfsHttpConfig>& config) {
  if (!config || !config->mode || config->mode->kind != ObfsModeKind::Http) return std::nullopt;
  ObfsHttpSettings s;
  s.host = non_blank_option(*config, "host").value_or(std::string(kObfsDefaultHost));
  s.path = non_blank_option(*config, "path").value_or("/");
  // The path is never empty at this point, so front() is valid. An option "ws" becomes "/ws".
  if (s.path.front() != '/') s.path.insert(s.path.begin(), '/');
  return s;
}

Bytes obfs_http_wrap_request(const std::optional<ObfsHttpConfig>& config, ByteView request) {
  auto s = obfs_http_settings(config);
  // When the layer is inactive, the request is copied unchanged.
  if (!s) return Bytes(request.begin(), request.end());
  const std::string head = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/8.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      s->path, s->host);
  Bytes out;
  out.reserve(head.size() + request.size());
  put_bytes(out, head);
  put_bytes(out, request);
  return out;
}

SsResult<std::optional<std::size_t>> obfs_http_response_header_len(ByteView buf) {
  // Only the first kObfsMaxResponseHeader bytes are searched for the terminator.
  const std::string_view text = as_chars(buf.first(std::min(buf.size(), kObfsMaxResponseHeader)));
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // A full-size window with no terminator is refused. A shorter buffer returns an empty optional
    // so the caller reads more.
    if (buf.size() >= kObfsMaxResponseHeader) return ss_fail(ShadowsocksError::crypto("invalid obfs-http response header"));
    return std::optional<std::size_t>{};
  }
  const std::string_view header = text.substr(0, end + 4);
  if (check_utf8(header)) return ss_fail(ShadowsocksError::crypto("invalid obfs-http response header"));
  // 200 as asked; 101 is what an obfs-http server answers to the Upgrade request.
  if (!header.starts_with("HTTP/1.1 200") && !header.starts_with("HTTP/1.1 101"))
    return ss_fail(ShadowsocksError::crypto("invalid obfs-http response status"));
  // The length includes the four terminator bytes, so the caller's payload starts exactly at this
  // offset.
  return std::optional<std::size_t>{header.size()};
}

}  // namespace quorb::protocol::shadowsocks
