/*
 * Computes two non-cryptographic checksums byte by byte: a reflected CRC-32 driven by a table
 * built at compile time, and 32-bit FNV-1a.
 */
#include "crypto/checksum.h"

#include <array>

namespace quorb::crypto {
namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

}  // namespace

std::uint32_t crc32(ByteView data, std::uint32_t previous) {
  // Inverting on entry and on exit lets a returned CRC be passed back as previous, so the check
  // can continue over further data.
  std::uint32_t c = ~previous;
  for (std::uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t fnv1a32(ByteView data) {
  std::uint32_t h = 0x811c9dc5u;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

}  // namespace quorb::crypto
