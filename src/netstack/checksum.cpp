#include "netstack/checksum.h"

namespace quorb::netstack {

void ChecksumSum::add(ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t s = 0;
  while (n >= 8) {
    s += load_be32(p);
    s += load_be32(p + 4);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    s += load_be16(p);
    p += 2;
    n -= 2;
  }
  if (n) s += std::uint32_t{p[0]} << 8;
  // 32-bit words sum to the same ones'-complement value once folded to 16 bits.
  sum_ += s;
}

std::uint16_t ChecksumSum::finish() const {
  std::uint64_t s = sum_;
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s & 0xFFFF);
}

std::uint16_t internet_checksum(ByteView data) {
  ChecksumSum sum;
  sum.add(data);
  return sum.finish();
}

}  // namespace quorb::netstack
