#pragma once
// VLESS user ids and the request header (sans-I/O).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "net/target_address.h"

namespace quorb::protocol::vless {

class VlessError {
 public:
  enum class Kind : std::uint8_t {
    Truncated = 0,
    UnsupportedVersion = 1,
    UnsupportedCommand = 2,
    UnsupportedAddressType = 3,
    UnknownUser = 4,
    InvalidUuidLength = 5,
    InvalidUuidEncoding = 6,
    InvalidDomainEncoding = 7,
    EmptyDomain = 8,
    DomainTooLong = 9,
    AddonsTooLong = 10,
    InvalidAddon = 11,
  };

  // Kinds without a payload.
  explicit VlessError(Kind kind) : kind_(kind) {}
  static VlessError truncated(std::string part) { return {Kind::Truncated, std::move(part)}; }
  static VlessError unsupported_version(std::uint8_t v) { return {Kind::UnsupportedVersion, {}, v}; }
  static VlessError unsupported_command(std::uint8_t c) { return {Kind::UnsupportedCommand, {}, c}; }
  static VlessError unsupported_address_type(std::uint8_t t) { return {Kind::UnsupportedAddressType, {}, t}; }
  static VlessError invalid_uuid_length(std::size_t expected, std::size_t got) {
    return {Kind::InvalidUuidLength, {}, expected, got};
  }
  static VlessError domain_too_long(std::size_t len) { return {Kind::DomainTooLong, {}, len}; }
  static VlessError addons_too_long(std::size_t len) { return {Kind::AddonsTooLong, {}, len}; }
  static VlessError invalid_addon(std::string text) { return {Kind::InvalidAddon, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::string to_string() const;
  bool operator==(const VlessError&) const = default;

 private:
  VlessError(Kind kind, std::string text, std::size_t a = 0, std::size_t b = 0)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b) {}
  Kind kind_;
  std::string text_;
  std::size_t a_ = 0;  // the number of the payload (expected size for InvalidUuidLength)
  std::size_t b_ = 0;  // got size for InvalidUuidLength
};

template <class T>
using VlessResult = Result<T, VlessError>;

using VlessUuid = std::array<std::uint8_t, 16>;

enum class VlessCommand : std::uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

struct VlessRequest {
  Bytes payload;                    // sent right after the header; may be empty
  std::optional<std::string> flow;  // such as "xtls-rprx-vision"
  net::TargetAddress target = net::TargetAddress::ipv4({0, 0, 0, 0});
  std::uint16_t port = 0;
};

// Drops every '-'; the rest must be 32 bytes of hex digits (either case).
VlessResult<VlessUuid> parse_vless_uuid(std::string_view text);

// The request header followed by the payload. A present flow becomes the
// addons 0x0a, varint length, flow bytes (at most 255 bytes in all).
VlessResult<Bytes> vless_encode_request(const VlessUuid& uuid, VlessCommand command,
                                        const net::TargetAddress& target, std::uint16_t port, ByteView payload,
                                        const std::optional<std::string>& flow);
VlessResult<Bytes> vless_build_tcp_request(const VlessUuid& uuid, const VlessRequest& request);

}  // namespace quorb::protocol::vless
