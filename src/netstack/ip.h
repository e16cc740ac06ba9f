#pragma once
// IP addresses and socket addresses as the stack sees them on the wire.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/bytes.h"

namespace quorb::netstack {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};  // IPv4 uses the first 4

  static IpAddress v4_from(const std::uint8_t* p) {
    IpAddress a;
    std::memcpy(a.octets.data(), p, 4);
    return a;
  }
  static IpAddress v6_from(const std::uint8_t* p) {
    IpAddress a;
    a.v6 = true;
    std::memcpy(a.octets.data(), p, 16);
    return a;
  }
  ByteView bytes() const { return {octets.data(), v6 ? 16u : 4u}; }
  // Dotted quad, or the compressed IPv6 form without brackets.
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct IpEndpoint {
  IpAddress addr;
  std::uint16_t port = 0;
  // address:port, IPv6 in brackets.
  std::string to_string() const;
  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

}  // namespace quorb::netstack
