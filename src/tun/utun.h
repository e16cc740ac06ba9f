#pragma once
// utun framing: a 4-byte address family in network order (2 IPv4, 30 IPv6)
// ahead of each packet on the descriptor.
#include <cstdint>

#include "base/bytes.h"
#include "base/io_error.h"

namespace quorb::tun {

inline constexpr std::uint32_t kUtunFamilyV4 = 2;
inline constexpr std::uint32_t kUtunFamilyV6 = 30;

// 30 when the packet's first nibble is 6, else 2.
std::uint32_t utun_family(ByteView packet);
// Writes one frame (nothing for an empty packet), repeating interrupted and
// partial writes.
IoResult<void> write_utun_packet(int fd, ByteView packet);

}  // namespace quorb::tun
