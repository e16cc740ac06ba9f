#pragma once
// The Shadowsocks target address: type, address, big-endian port.
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "net/target_address.h"
#include "protocol/shadowsocks/error.h"

namespace quorb::protocol::shadowsocks {

inline constexpr std::uint8_t kAddressIpv4 = 0x01;
inline constexpr std::uint8_t kAddressDomain = 0x03;
inline constexpr std::uint8_t kAddressIpv6 = 0x04;

// A domain longer than 255 bytes cannot be carried and is refused with
// InvalidDomainEncoding.
SsResult<Bytes> encode_shadowsocks_address(const net::TargetAddress& target, std::uint16_t port);
// Appends the encoding to out.
SsResult<void> put_shadowsocks_address(Bytes& out, const net::TargetAddress& target, std::uint16_t port);

struct DecodedAddress {
  net::TargetAddress address;
  std::uint16_t port = 0;
  std::size_t used = 0;
};

SsResult<DecodedAddress> decode_shadowsocks_address(ByteView buf);

}  // namespace quorb::protocol::shadowsocks
