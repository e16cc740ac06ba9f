/*
 * Maps transport kind names to kinds through a fixed alias table, and maps kinds back to labels.
 * It also checks a REALITY block, collecting every problem it finds instead of stopping at the
 * first one. Names are compared after normalize_name, but the messages quote text as the code
 * holds it.
 */
#include "transport/transport_config.h"

#include <array>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tls/options.h"
#include "tls/reality_client.h"

namespace quorb::transport {
namespace {

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

struct KindName {
  std::string_view name;
  TransportKind kind;
};

// Lookup takes the first entry whose name equals the normalized key, so an empty key selects Tcp.
constexpr std::array<KindName, 14> kKindNames{{
    {"", TransportKind::Tcp},
    {"tcp", TransportKind::Tcp},
    {"raw", TransportKind::Tcp},
    {"ws", TransportKind::WebSocket},
    {"websocket", TransportKind::WebSocket},
    {"h2", TransportKind::Http2},
    {"http", TransportKind::Http2},
    {"http2", TransportKind::Http2},
    {"grpc", TransportKind::Grpc},
    {"httpupgrade", TransportKind::HttpUpgrade},
    {"http_upgrade", TransportKind::HttpUpgrade},
    {"splithttp", TransportKind::SplitHttp},
    {"split_http", TransportKind::SplitHttp},
    {"xhttp", TransportKind::SplitHttp},
}};

// A byte as the hex decoder names it: a character in single quotes, with
// control characters escaped.
std::string quoted_char(std::uint8_t b) {
  switch (b) {
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case 0: return "'\\0'";
    default: break;
  }
  if (b < 0x20 || (b >= 0x7f && b < 0xa0)) return fmt::format("'\\u{{{:x}}}'", b);
  if (b < 0x80) return fmt::format("'{}'", static_cast<char>(b));
  // The byte read as the code point U+00XX, written in UTF-8.
  char utf8[2] = {static_cast<char>(0xc0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3f))};
  // For 0xe9 the two bytes are 0xc3 0xa9, which gives 'é'.
  return fmt::format("'{}'", std::string_view(utf8, 2));
}

std::optional<std::string> short_id_problem(std::string_view sid) {
  // Length is checked first, so a 17-character id reports its length and not its odd count; 16 hex
  // characters make 8 bytes.
  if (sid.size() > 16) return fmt::format("short_id too long: {} hex chars (max 16)", sid.size());
  // An empty short id passes both this check and the loop below.
  if (sid.size() % 2 != 0) return "invalid short_id hex: Odd number of digits";
  // The position counts characters from 0 in the trimmed text.
  for (std::size_t i = 0; i < sid.size(); ++i) {
    char c = sid[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex)
      return fmt::format("invalid short_id hex: Invalid character {} at position {}",
                         quoted_char(static_cast<std::uint8_t>(c)), i);
  }
  return std::nullopt;
}

// The empty entry lets a blank fingerprint pass the check in validate_reality.
constexpr std::array<std::string_view, 8> kFingerprints{"",       "chrome", "firefox", "safari",
                                                        "random", "randomized", "none", kOwnTlsProfileName};

}  // namespace

Result<TransportKind, std::string> parse_transport_kind(std::string_view name) {
  std::string key = normalize_name(name);
  for (const KindName& k : kKindNames)
    if (k.name == key) return k.kind;
  // The message quotes the normalized key, not the caller's raw text.
  return fail(fmt::format("unsupported trojan transport kind '{}'", key));
}

std::string_view transport_kind_label(TransportKind kind) {
  switch (kind) {
    case TransportKind::Tcp: return "tcp";
    case TransportKind::WebSocket: return "ws";
    case TransportKind::Http2: return "h2";
    case TransportKind::Grpc: return "grpc";
    case TransportKind::HttpUpgrade: return "httpupgrade";
    case TransportKind::SplitHttp: return "splithttp";
  }
  // Reached only for a value outside the enumerators, which then reads as "tcp".
  return "tcp";
}

std::string default_reality_fingerprint() { return "chrome"; }
std::string default_reality_keyshare() { return "auto"; }

std::vector<std::string> validate_reality(const TrojanRealityConfig& config) {
  // This binding names exactly six members, so the build fails if the struct gains a field,
  // forcing this check to cover it.
  const auto& [server_name, public_key, short_id, fingerprint, keyshare, spider_x] = config;
  std::vector<std::string> problems;
  if (trim_white_space(server_name).empty()) problems.push_back("reality server_name is required");

  std::string_view key = trim_white_space(public_key);
  if (key.empty()) {
    problems.push_back("reality public_key is required");
  } else if (auto decoded = tls::reality_key_base64(key); !decoded) {
    problems.push_back(fmt::format("invalid reality public_key base64: '{}'", key));
  } else if (decoded->size() != 32) {
    problems.push_back(fmt::format("reality public_key decoded to {} bytes (expected 32)", decoded->size()));
  }

  if (auto p = short_id_problem(trim_white_space(short_id))) problems.push_back(std::move(*p));

  // Fingerprint and key share are matched after normalize_name, while their messages show the
  // configured text.
  if (!one_of(normalize_name(fingerprint), kFingerprints))
    problems.push_back(fmt::format("unsupported reality fingerprint '{}'", fingerprint));
  if (!tls::reality_keyshare_word(normalize_name(keyshare)))
    problems.push_back(fmt::format("unsupported reality keyshare '{}'", keyshare));

  if (spider_x) {
    std::string_view sx = trim_white_space(*spider_x);
    // An absent or blank spider_x passes; any other value must begin with '/'.
    if (!sx.empty() && sx.front() != '/') problems.push_back("reality spider_x must start with '/'");
  }
  return problems;
}

}  // namespace quorb::transport
