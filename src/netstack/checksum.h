#pragma once
// The Internet checksum (RFC 1071) and a running sum for pseudo-headers.
#include <cstdint>

#include "base/bytes.h"

namespace quorb::netstack {

// Ones'-complement sum of big-endian 16-bit words, kept unfolded. Parts of
// any length follow each other (a part after an odd-length one goes in
// byte-swapped, as its words straddle the two); add_u16 and add_u32 only
// at even offsets.
class ChecksumSum {
 public:
  void add(ByteView data);
  void add_u16(std::uint16_t v) { sum_ += v; }
  void add_u32(std::uint32_t v) { sum_ += (v >> 16) + (v & 0xFFFF); }
  // The ones' complement of the folded sum.
  std::uint16_t finish() const;

 private:
  std::uint64_t sum_ = 0;
  bool odd_ = false;  // the parts so far end at an odd offset
};

// What the TUN side knows of a packet's TCP or UDP checksum. Trusted: the
// kernel verified it, or built the packet on this host and left the checksum
// for the device to complete; the stack then skips its own check (the field
// may hold only the pseudo-header's sum).
enum class TransportChecksum : std::uint8_t { Unverified, Trusted };

// RFC 1071 checksum of data; 0 over a buffer whose stored checksum is right.
std::uint16_t internet_checksum(ByteView data);

}  // namespace quorb::netstack
