// Reading the health-check client's C arguments, and the texts and sizes
// derived from them.
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "ffi/h2_health.h"
#include "json/error.h"

namespace quorb::ffi {
namespace {

H2ClientError config_error(std::string message) { return {H2ErrorCode::InvalidConfig, std::move(message)}; }

// A text as a debug literal: quoted, with quotes, backslashes and control
// characters escaped (describe_string gives `string "..."`).
void append_debug_quoted(std::string& out, std::string_view s) { out += json::describe_string(s).substr(7); }

// Counts base-10 digits: 0 gives 1 and 200 gives 3.
std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

H2ClientError H2ClientError::null_argument(std::string_view name) {
  return {H2ErrorCode::NullArgument, fmt::format("argument '{}' must not be null", name)};
}

H2ClientError H2ClientError::invalid_utf8(std::string_view name) {
  return {H2ErrorCode::InvalidUtf8, fmt::format("argument '{}' contains invalid UTF-8", name)};
}

// NULL and all-blank text both give an empty optional. The UTF-8 check runs on the untrimmed text,
// and the result is trimmed, so "  /x " gives "/x".
H2ClientResult<std::optional<std::string>> read_h2_text(const char* text, std::string_view name) {
  if (!text) return std::optional<std::string>();
  std::string_view raw(text);
  if (check_utf8(raw)) return std::unexpected(H2ClientError::invalid_utf8(name));
  auto trimmed = trim_white_space(raw);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

// Splits on commas, trims each piece and drops empty ones: " h2 , ,http/1.1" gives ["h2",
// "http/1.1"]. A list with no pieces becomes ["h2"]. Otherwise one entry must match "h2" ignoring
// ASCII case, and entries keep their given case.
H2ClientResult<std::vector<std::string>> parse_h2_alpn(std::string_view csv) {
  std::vector<std::string> list;
  for (;;) {
    auto comma = csv.find(',');
    auto piece = trim_white_space(csv.substr(0, comma));
    if (!piece.empty()) list.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  if (list.empty()) list.emplace_back("h2");
  bool has_h2 = false;
  for (const auto& p : list) has_h2 |= ascii_iequal(p, "h2");
  if (!has_h2) return std::unexpected(config_error("QuorbH2ClientConfig.alpn_csv must include 'h2'"));
  return list;
}

// Fields are read in order and the first error is returned, so a bad server_addr hides a bad
// alpn_csv. A missing server_name falls back to server_addr, a missing alpn_csv to "h2", and a
// timeout_ms of 0 to 5000.
H2ClientResult<H2ClientSettings> read_h2_settings(const QuorbH2ClientConfig& config, bool allow_insecure_env) {
  H2ClientSettings s;
  auto addr = read_h2_text(config.server_addr, "server_addr");
  if (!addr) return std::unexpected(addr.error());
  if (!*addr) return std::unexpected(H2ClientError::null_argument("server_addr"));
  s.server_addr = std::move(**addr);
  if (config.server_port == 0)
    return std::unexpected(config_error("QuorbH2ClientConfig.server_port must be greater than 0"));
  s.server_port = config.server_port;
  auto name = read_h2_text(config.server_name, "server_name");
  if (!name) return std::unexpected(name.error());
  s.server_name = *name ? std::move(**name) : s.server_addr;
  auto alpn_text = read_h2_text(config.alpn_csv, "alpn_csv");
  if (!alpn_text) return std::unexpected(alpn_text.error());
  auto alpn = parse_h2_alpn(*alpn_text ? std::string_view(**alpn_text) : std::string_view("h2"));
  if (!alpn) return std::unexpected(alpn.error());
  s.alpn = std::move(*alpn);
  auto ca = read_h2_text(config.ca_file, "ca_file");
  if (!ca) return std::unexpected(ca.error());
  s.ca_file = std::move(*ca);
  s.timeout_ms = config.timeout_ms == 0 ? kH2DefaultTimeoutMs : config.timeout_ms;
  auto profile = read_h2_text(config.test_profile_name, "test_profile_name");
  if (!profile) return std::unexpected(profile.error());
  s.test_profile_name = std::move(*profile);
  // A ca_file turns the opt-in off.
  s.allow_insecure = !s.ca_file && allow_insecure_env;
  return s;
}

// Only the exact value "1" opts in; "true" and " 1" do not.
bool h2_insecure_opt_in() {
  const char* v = std::getenv(kH2InsecureEnv);
  return v && std::strcmp(v, "1") == 0;
}

// The text is trimmed before the checks, and a missing or blank path gives "/status". "status"
// fails for lacking the slash, and a CR or LF anywhere fails.
H2ClientResult<std::string> read_h2_path(const char* path) {
  auto text = read_h2_text(path, "path");
  if (!text) return std::unexpected(text.error());
  std::string p = *text ? std::move(**text) : std::string("/status");
  if (!p.starts_with('/'))
    return std::unexpected(H2ClientError{H2ErrorCode::InvalidPath, "health check path must start with '/'"});
  if (p.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(
        H2ClientError{H2ErrorCode::InvalidPath, "health check path must not contain control characters"});
  return p;
}

// Allocates size+1 bytes with malloc and returns null if that fails. "a\0b" becomes "a b".
char* h2_c_string(std::string_view text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (!p) return nullptr;
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = text[i] == '\0' ? ' ' : text[i];
  p[text.size()] = '\0';
  return p;
}

std::string h2_endpoint(std::string_view server_addr, std::uint16_t port) {
  return fmt::format("{}:{}", server_addr, port);
}

// A colon marks an IPv6 literal unless it is already bracketed: "::1" with 8443 gives
// "[::1]:8443", and "host.test" with 443 gives "host.test".
std::string h2_authority(std::string_view sni, std::uint16_t port) {
  std::string a = sni.find(':') != std::string_view::npos && !sni.starts_with('[') ? fmt::format("[{}]", sni)
                                                                                   : std::string(sni);
  if (port != 443) a += fmt::format(":{}", port);
  return a;
}

std::string render_h2_alpn(const std::vector<std::string>& alpn) {
  std::string out = "[";
  for (std::size_t i = 0; i < alpn.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, alpn[i]);
  }
  out += ']';
  return out;
}

std::string render_h2_profile(const std::optional<std::string>& profile) {
  if (!profile) return "None";
  std::string out = "Some(";
  append_debug_quoted(out, *profile);
  out += ')';
  return out;
}

// Worked sum: 14 (:method GET) + 16 (:scheme https) + 14 (:authority) + 9 (:path) + 35
// (user-agent) + 13 (accept) = 101, plus the authority and path lengths.
std::uint64_t h2_request_size(std::string_view authority, std::string_view path) {
  // :method GET, :scheme https, :authority, :path, user-agent, accept: each
  // name + value + 4.
  return 101 + authority.size() + path.size();
}

// Adds 12 plus the status's digits, then each header's name and value plus 4, then the body.
// Status 200 with only "server: x" (6+1+4) and a 5-byte body gives 15 + 11 + 5 = 31.
std::uint64_t h2_response_size(std::uint16_t status, const transport::H2Headers& headers, std::uint64_t body) {
  std::uint64_t n = 12 + decimal_digits(status);
  for (const auto& [name, value] : headers) n += name.size() + value.size() + 4;
  return n + body;
}

}  // namespace quorb::ffi
