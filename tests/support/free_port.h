#pragma once
#include <cstdint>

namespace quorb::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();
// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

}  // namespace quorb::test
