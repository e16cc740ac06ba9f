#pragma once
// Non-cryptographic checksums.
#include <cstdint>

#include "base/bytes.h"

namespace quorb::crypto {

// CRC-32 with the IEEE polynomial, as zlib computes it.
std::uint32_t crc32(ByteView data, std::uint32_t previous = 0);

// FNV-1a, 32 bits (offset basis 0x811c9dc5, prime 16777619).
std::uint32_t fnv1a32(ByteView data);

}  // namespace quorb::crypto
