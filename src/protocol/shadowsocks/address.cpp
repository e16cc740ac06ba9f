/*
 * Writes and reads the Shadowsocks target address: one type byte, then four IPv4 bytes, sixteen
 * IPv6 bytes or a length-prefixed domain, then a big-endian port. put_shadowsocks_address appends
 * to a caller's buffer and encode_shadowsocks_address wraps it in a fresh one.
 * decode_shadowsocks_address parses from the front of a buffer and reports the bytes it consumed,
 * so the caller can step past the address.
 */
#include "protocol/shadowsocks/address.h"

#include <string>

#include "base/utf8.h"


namespace quorb::protocol::shadowsocks {

SsResult<void> put_shadowsocks_address(Bytes& out, const net::TargetAddress& target, std::uint16_t port) {
  switch (target.kind()) {
    case net::TargetAddress::Kind::Ipv4:
      put_u8(out, kAddressIpv4);
      put_bytes(out, target.ipv4_bytes());
      break;
    case net::TargetAddress::Kind::Ipv6:
      put_u8(out, kAddressIpv6);
      put_bytes(out, target.ipv6_bytes());
      break;
    case net::TargetAddress::Kind::Domain: {
      const std::string& name = target.domain_name();
      // The length travels in one byte, so 255 is the longest name that fits; the check runs
      // before anything is appended, leaving out untouched on refusal.
      if (name.size() > 255) return ss_fail(ShadowsocksError::invalid_domain_encoding());
      put_u8(out, kAddressDomain);
      put_u8(out, static_cast<std::uint8_t>(name.size()));
      put_bytes(out, name);
      break;
    }
  }
  put_be16(out, port);
  return {};
}

SsResult<Bytes> encode_shadowsocks_address(const net::TargetAddress& target, std::uint16_t port) {
  Bytes out;
  auto r = put_shadowsocks_address(out, target, port);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

SsResult<DecodedAddress> decode_shadowsocks_address(ByteView buf) {
  if (buf.empty()) return ss_fail(ShadowsocksError::truncated("address type"));
  switch (buf[0]) {
    case kAddressIpv4: {
      // Seven bytes: type, four address bytes, two port bytes.
      if (buf.size() < 7) return ss_fail(ShadowsocksError::truncated("ipv4 target"));
      net::TargetAddress::Ipv4Bytes a;
      std::copy_n(buf.data() + 1, 4, a.begin());
      return DecodedAddress{net::TargetAddress::ipv4(a), load_be16(buf.data() + 5), 7};
    }
    case kAddressDomain: {
      if (buf.size() < 2) return ss_fail(ShadowsocksError::truncated("domain length"));
      const std::size_t n = buf[1];
      // n + 4 covers the type byte, length byte, n name bytes and two port bytes; a 4-byte name
      // needs 8 bytes and reports used = 8.
      if (buf.size() < n + 4) return ss_fail(ShadowsocksError::truncated("domain target"));
      const ByteView name = buf.subspan(2, n);
      if (check_utf8(as_chars(name))) return ss_fail(ShadowsocksError::invalid_domain_encoding());
      return DecodedAddress{net::TargetAddress::domain(std::string(as_chars(name))), load_be16(buf.data() + 2 + n), n + 4};
    }
    case kAddressIpv6: {
      // Nineteen bytes: type, sixteen address bytes, two port bytes.
      if (buf.size() < 19) return ss_fail(ShadowsocksError::truncated("ipv6 target"));
      net::TargetAddress::Ipv6Bytes a;
      std::copy_n(buf.data() + 1, 16, a.begin());
      return DecodedAddress{net::TargetAddress::ipv6(a), load_be16(buf.data() + 17), 19};
    }
    // Any other type byte is refused, with that byte carried in the error.
    default: return ss_fail(ShadowsocksError::invalid_address_type(buf[0]));
  }
}

}  // namespace quorb::protocol::shadowsocks
