/*
 * Parses VLESS user ids and encodes the request header sent ahead of the first payload. The header
 * is version 0, the 16-byte id, the addons size and addons, the command, the big-endian port and
 * the address, followed by the payload. vless_build_tcp_request fills the header from a
 * VlessRequest using the TCP command.
 */
#include "protocol/vless/request.h"

#include <algorithm>

#include <fmt/format.h>


namespace quorb::protocol::vless {

std::string VlessError::to_string() const {
  switch (kind_) {
    case Kind::Truncated: return fmt::format("truncated vless {}", text_);
    case Kind::UnsupportedVersion: return fmt::format("unsupported vless version {}", a_);
    case Kind::UnsupportedCommand: return fmt::format("unsupported vless command {}", a_);
    case Kind::UnsupportedAddressType: return fmt::format("unsupported vless address type {}", a_);
    case Kind::UnknownUser: return "unknown vless user id";
    case Kind::InvalidUuidLength: return fmt::format("invalid uuid length: expected {}, got {}", a_, b_);
    case Kind::InvalidUuidEncoding: return "invalid uuid encoding";
    case Kind::InvalidDomainEncoding: return "invalid domain encoding";
    case Kind::EmptyDomain: return "empty domain is not allowed";
    case Kind::DomainTooLong: return fmt::format("domain is too long for vless header: {} bytes", a_);
    case Kind::AddonsTooLong: return fmt::format("vless addons exceed 255 bytes: {}", a_);
    case Kind::InvalidAddon: return fmt::format("invalid vless addon encoding: {}", text_);
  }
  return {};
}

// Dashes may appear anywhere and any number of times. Only the count of the remaining characters
// is checked before hex_decode, so 31 digits plus an 'x' fails as an encoding error, not a length
// error.
VlessResult<VlessUuid> parse_vless_uuid(std::string_view text) {
  std::string digits;
  digits.reserve(32);
  for (char c : text)
    if (c != '-') digits.push_back(c);
  if (digits.size() != 32) return fail(VlessError::invalid_uuid_length(32, digits.size()));
  auto bytes = hex_decode(digits);
  if (!bytes) return fail(VlessError(VlessError::Kind::InvalidUuidEncoding));
  VlessUuid id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

namespace {

// Writes field tag 0x0a, then the flow length as a base-128 varint with the low 7 bits first and
// the high bit set on all but the last byte. For example, a 16-byte flow gives 0a 10 followed by
// the flow, and a 200-byte flow gives 0a c8 01.
VlessResult<Bytes> build_addons(const std::string& flow) {
  Bytes addons;
  addons.reserve(flow.size() + 4);
  put_u8(addons, 0x0a);
  for (std::size_t n = flow.size();; n >>= 7) {
    if (n < 0x80) {
      put_u8(addons, static_cast<std::uint8_t>(n));
      break;
    }
    put_u8(addons, static_cast<std::uint8_t>((n & 0x7f) | 0x80));
  }
  put_bytes(addons, std::string_view(flow));
  // The limit exists because the header stores the addons size in a single byte.
  if (addons.size() > 255) return fail(VlessError::addons_too_long(addons.size()));
  return addons;
}

}  // namespace

VlessResult<Bytes> vless_encode_request(const VlessUuid& uuid, VlessCommand command,
                                        const net::TargetAddress& target, std::uint16_t port, ByteView payload,
                                        const std::optional<std::string>& flow) {
  Bytes addons;
  if (flow) {
    auto a = build_addons(*flow);
    if (!a) return fail(a.error());
    addons = std::move(*a);
  }
  Bytes out;
  out.reserve(payload.size() + addons.size() + 32);
  put_u8(out, 0);
  put_bytes(out, uuid);
  // This is zero when no flow is given, and then no addons follow.
  put_u8(out, static_cast<std::uint8_t>(addons.size()));
  put_bytes(out, addons);
  put_u8(out, static_cast<std::uint8_t>(command));
  put_be16(out, port);
  // An error value of 0 is mapped to EmptyDomain. Any other value is reported as the size of an
  // over-long domain.
  if (auto r = net::put_vmess_address(out, target); !r)
    return fail(r.error() == 0 ? VlessError(VlessError::Kind::EmptyDomain) : VlessError::domain_too_long(r.error()));
  put_bytes(out, payload);
  return out;
}

VlessResult<Bytes> vless_build_tcp_request(const VlessUuid& uuid, const VlessRequest& request) {
  return vless_encode_request(uuid, VlessCommand::Tcp, request.target, request.port, request.payload, request.flow);
}

}  // namespace quorb::protocol::vless
