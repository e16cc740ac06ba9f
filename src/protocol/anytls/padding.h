#pragma once
// AnyTLS plain values: settings lines (key=value), the padding scheme, and
// the SOCKS-style destination address that opens every stream.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/io_error.h"
#include "base/result.h"
#include "net/target_address.h"

namespace quorb::protocol::anytls {

using SettingsLines = std::unordered_map<std::string, std::string>;

// Lines split at LF (one trailing CR removed), each at its first '='; lines
// without '=' are ignored, nothing is trimmed, a later key wins. Invalid
// UTF-8 becomes U+FFFD.
SettingsLines parse_settings_lines(ByteView bytes);

// The built-in scheme text (137 bytes, no trailing line feed).
extern const std::string_view kDefaultPaddingScheme;

// The check mark in a packet's size list.
inline constexpr std::int32_t kCheckMark = -1;

struct AnyTlsPaddingScheme {
  std::string text;
  std::string md5_hex;
  SettingsLines lines;
  std::uint32_t stop = 0;

  // Errors: "missing 'stop' in padding scheme",
  // "invalid 'stop' value in padding scheme".
  static Result<AnyTlsPaddingScheme, std::string> parse(std::string_view text);
  // Sizes for packet `index`: positive sizes and check marks; random values
  // come from a per-thread generator.
  std::vector<std::int32_t> packet_sizes(std::uint32_t index) const;
};

struct AnyTlsDestination {
  // IPv4 (4 bytes), IPv6 (16 bytes) or a domain name.
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>, std::string> address;
  std::uint16_t port = 0;

  // An IPv4 or IPv6 literal becomes that address; any other text a domain
  // name, unchanged.
  static AnyTlsDestination from_host(std::string_view host, std::uint16_t port);
  static AnyTlsDestination from_target(const net::TargetAddress& target, std::uint16_t port);
};

// Type byte, address, big-endian port. Invalid input: "domain name must not
// be empty", "domain name is too long for socks-style encoding".
IoResult<Bytes> encode_socks_address(const AnyTlsDestination& destination);

}  // namespace quorb::protocol::anytls
