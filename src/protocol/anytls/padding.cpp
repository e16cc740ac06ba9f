/*
 * Parses AnyTLS padding schemes and encodes destination addresses. A scheme is LF-separated
 * key=value text. parse keeps every line in a map, requires a numeric stop, and records the text
 * with its MD5 in hex. packet_sizes then turns the line for one packet index into sizes, drawing
 * each from its range with a per-thread generator. Destinations hold IPv4 bytes, IPv6 bytes or a
 * domain name, encoded in SOCKS-style form.
 */
#include "protocol/anytls/padding.h"

#include <arpa/inet.h>

#include <random>


#include "base/text.h"
#include "base/utf8.h"
#include "crypto/hash.h"

namespace quorb::protocol::anytls {

const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// Optional '+', then one or more digits, no more than 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  const auto v = parse_decimal<std::uint32_t>(s);
  return v ? std::optional(*v) : std::nullopt;
}

// Optional sign, then one or more digits, within i32.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The bound is 2^31 rather than INT32_MAX so that "-2147483648" parses. "2147483648" passes
    // this loop but fails the range check after the sign.
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::mt19937& thread_rng() {
  // Seeded once per thread from random_device, so threads draw sizes without sharing an engine.
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

}  // namespace

SettingsLines parse_settings_lines(ByteView bytes) {
  SettingsLines out;
  const std::string text = utf8_lossy(as_chars(bytes));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines are split at the first '=', so values may contain '='. Lines without '=' are skipped,
    // and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

Result<AnyTlsPaddingScheme, std::string> AnyTlsPaddingScheme::parse(std::string_view text) {
  AnyTlsPaddingScheme scheme;
  scheme.lines = parse_settings_lines(as_bytes(text));
  const auto it = scheme.lines.find("stop");
  if (it == scheme.lines.end()) return std::unexpected(std::string("missing 'stop' in padding scheme"));
  const auto stop = parse_u32(it->second);
  if (!stop) return std::unexpected(std::string("invalid 'stop' value in padding scheme"));
  scheme.stop = *stop;
  scheme.text = std::string(text);
  // The hash is over the exact text passed in; settings_payload reports it as padding-md5.
  scheme.md5_hex = hex_encode(crypto::hash(crypto::HashAlg::Md5, as_bytes(text)));
  return scheme;
}

std::vector<std::int32_t> AnyTlsPaddingScheme::packet_sizes(std::uint32_t index) const {
  std::vector<std::int32_t> out;
  // Indexes at or past stop, and indexes with no line, give no sizes.
  if (index >= stop) return out;
  const auto it = lines.find(std::to_string(index));
  if (it == lines.end()) return out;
  std::string_view rest = it->second;
  for (;;) {
    const auto comma = rest.find(',');
    // Pieces are trimmed, and one that is neither "c" nor a range of two positive integers is
    // skipped. For example, "1000-500" gives a random size in 500..1000, "9-9" gives 9, and "0-10"
    // gives nothing.
    const std::string_view piece = trim_white_space(rest.substr(0, comma));
    if (piece == "c") {
      out.push_back(kCheckMark);
    } else if (const auto dash = piece.find('-'); !piece.empty() && dash != std::string_view::npos) {
      const auto a = parse_i32(trim_white_space(piece.substr(0, dash)));
      const auto b = parse_i32(trim_white_space(piece.substr(dash + 1)));
      if (a && b && *a > 0 && *b > 0) {
        const auto lo = std::min(*a, *b);
        const auto hi = std::max(*a, *b);
        out.push_back(lo == hi ? lo : std::uniform_int_distribution<std::int32_t>(lo, hi)(thread_rng()));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

AnyTlsDestination AnyTlsDestination::from_host(std::string_view host, std::uint16_t port) {
  const std::string text(host);
  std::array<std::uint8_t, 4> v4;
  // IPv4 text is tried first, then IPv6; anything else, including bracketed IPv6, is kept as a
  // domain name.
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return {v4, port};
  std::array<std::uint8_t, 16> v6;
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return {v6, port};
  return {text, port};
}

AnyTlsDestination AnyTlsDestination::from_target(const net::TargetAddress& target, std::uint16_t port) {
  switch (target.kind()) {
    case net::TargetAddress::Kind::Ipv4: return {target.ipv4_bytes(), port};
    case net::TargetAddress::Kind::Ipv6: return {target.ipv6_bytes(), port};
    case net::TargetAddress::Kind::Domain: break;
  }
  return {target.domain_name(), port};
}

IoResult<Bytes> encode_socks_address(const AnyTlsDestination& d) {
  Bytes out;
  if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&d.address)) {
    out.push_back(0x01);
    out.insert(out.end(), v4->begin(), v4->end());
  } else if (const auto* v6 = std::get_if<std::array<std::uint8_t, 16>>(&d.address)) {
    out.push_back(0x04);
    out.insert(out.end(), v6->begin(), v6->end());
  } else {
    const auto& name = std::get<std::string>(d.address);
    if (name.empty()) return io_fail(IoErrorKind::InvalidInput, "domain name must not be empty");
    if (name.size() > 255) return io_fail(IoErrorKind::InvalidInput, "domain name is too long for socks-style encoding");
    out.reserve(name.size() + 4);
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  out.push_back(static_cast<std::uint8_t>(d.port >> 8));
  out.push_back(static_cast<std::uint8_t>(d.port));
  return out;
}

}  // namespace quorb::protocol::anytls
