#pragma once
// Endpoints in the rig's client ranges (198.19.0.x, 2001:2::x) for packet tests.
#include <cstdint>

#include "netstack/ip.h"

namespace quorb::netstack::testing_endpoints {

inline IpEndpoint v4(std::uint8_t last, std::uint16_t port) {
  const std::uint8_t a[4] = {198, 19, 0, last};
  return {IpAddress::v4_from(a), port};
}

inline IpEndpoint v6(std::uint8_t last, std::uint16_t port) {
  std::uint8_t a[16] = {0x20, 0x01, 0x00, 0x02};
  a[15] = last;
  return {IpAddress::v6_from(a), port};
}

}  // namespace quorb::netstack::testing_endpoints
