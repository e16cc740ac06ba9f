#include "netstack/checksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorb::netstack {

namespace {

// Eight 32-bit lanes: GCC and Clang give two SSE2 (or one AVX2) operations
// on x86-64 and NEON on ARM.
using Lanes = std::uint32_t __attribute__((vector_size(32)));

// Blocks of 64 bytes one pass may add before a lane could overflow: each
// lane gains at most 2 * 0xFFFF per block.
constexpr std::size_t kBlocksPerPass = 16384;

// ThreadSanitizer's hooks in the clones' resolver run before it is set up.
#if !defined(__SANITIZE_THREAD__) && defined(__x86_64__) && defined(__GNUC__)
#define QUORB_SUM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORB_SUM_CLONES
#endif

// The 16-bit words of blocks * 64 bytes at p, summed in native order and
// not folded. Each 32-bit lane adds its two halves, so no carry is lost.
QUORB_SUM_CLONES std::uint64_t sum_blocks(const std::uint8_t* p, std::size_t blocks) {
  std::uint64_t s = 0;
  while (blocks > 0) {
    const std::size_t pass = std::min(blocks, kBlocksPerPass);
    Lanes a{}, b{};
    for (std::size_t i = 0; i < pass; ++i) {
      Lanes x, y;
      std::memcpy(&x, p, 32);
      std::memcpy(&y, p + 32, 32);
      a += (x & 0xFFFF) + (x >> 16);
      b += (y & 0xFFFF) + (y >> 16);
      p += 64;
    }
    blocks -= pass;
    for (int i = 0; i < 8; ++i) s += std::uint64_t{a[i]} + b[i];
  }
  return s;
}

}  // namespace

void ChecksumSum::add(ByteView data) {
  // Words are summed in native order and the folded sum swapped once at the
  // end (the ones'-complement sum does not depend on byte order).
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t s = 0;
  if (n >= 64) {
    s = sum_blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::uint64_t a = 0, b = 0;
  while (n >= 16) {
    std::uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    a += (w0 & 0xFFFFFFFF) + (w0 >> 32);
    b += (w1 & 0xFFFFFFFF) + (w1 >> 32);
    p += 16;
    n -= 16;
  }
  s += a + b;
  while (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
    p += 2;
    n -= 2;
  }
  std::uint8_t last[2] = {n ? p[0] : std::uint8_t{0}, 0};
  std::uint16_t w;
  std::memcpy(&w, last, 2);
  s += w;
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  std::uint16_t folded = static_cast<std::uint16_t>(s);
  // Big-endian words: a swap on a little-endian host, and one more for a
  // part that starts at an odd offset.
  if ((std::endian::native == std::endian::little) != odd_)
    folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  sum_ += folded;
  odd_ = odd_ != ((data.size() & 1) != 0);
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
