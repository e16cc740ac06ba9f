#pragma once
// The Internet checksum (RFC 1071) and a running sum for pseudo-headers.
#include <cstdint>

#include "base/bytes.h"

namespace quorb::netstack {

// Ones'-complement sum of big-endian 16-bit words, kept unfolded. Parts must
// be added at even offsets except the last.
class ChecksumSum {
 public:
  void add(ByteView data);
  void add_u16(std::uint16_t v) { sum_ += v; }
  void add_u32(std::uint32_t v) { sum_ += (v >> 16) + (v & 0xFFFF); }
  // The ones' complement of the folded sum.
  std::uint16_t finish() const;

 private:
  std::uint64_t sum_ = 0;
};

// What the TUN side knows of a packet's TCP or UDP checksum. Trusted: the
// kernel verified it, or built the packet on this host and left the checksum
// for the device to complete; the stack then skips its own check (the field
// may hold only the pseudo-header's sum).
enum class TransportChecksum : std::uint8_t { Unverified, Trusted };

// RFC 1071 checksum of data; 0 over a buffer whose stored checksum is right.
std::uint16_t internet_checksum(ByteView data);

}  // namespace quorb::netstack
