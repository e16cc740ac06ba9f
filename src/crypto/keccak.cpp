#include "crypto/keccak.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "crypto/secure.h"

namespace quorb::crypto {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// For output row y and column x after rho and pi: the source lane and its
// rotation. Output lane (x, y) comes from lane (x + 3y mod 5, x).
constexpr int kSource[5][5] = {
    {0, 6, 12, 18, 24}, {3, 9, 10, 16, 22}, {1, 7, 13, 19, 20}, {4, 5, 11, 17, 23}, {2, 8, 14, 15, 21}};
constexpr int kRotation[5][5] = {
    {0, 44, 43, 21, 14}, {28, 20, 3, 45, 61}, {1, 6, 25, 8, 18}, {27, 36, 10, 15, 56}, {62, 55, 39, 41, 2}};

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void keccak_f1600(std::uint64_t a[25]) {
  std::uint64_t e[25];
  for (int round = 0; round < 24; ++round) {
    // theta
    std::uint64_t c[5], d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
    // rho and pi into a row of b, then chi into e
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
      std::uint64_t b[5];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) b[x] = std::rotl(a[kSource[y][x]] ^ d[kSource[y][x] % 5], kRotation[y][x]);
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) e[5 * y + x] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
    }
    // iota
    e[0] ^= kRoundConstants[round];
    std::copy_n(e, 25, a);
  }
}

KeccakSponge::~KeccakSponge() { cleanse(state_, sizeof state_); }

void KeccakSponge::absorb(ByteView data) {
  assert(!squeezing_);
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Byte by byte up to a lane boundary, lanes while whole blocks remain.
  while (n > 0) {
    if (pos_ % 8 == 0 && n >= 8) {
      while (n >= 8 && pos_ < rate_) {
        state_[pos_ / 8] ^= load_le64(p);
        p += 8;
        n -= 8;
        pos_ += 8;
      }
    } else {
      state_[pos_ / 8] ^= std::uint64_t{*p} << (8 * (pos_ % 8));
      ++p;
      --n;
      ++pos_;
    }
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finish_absorbing() {
  state_[pos_ / 8] ^= std::uint64_t{suffix_} << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(MutableByteView out) {
  if (!squeezing_) finish_absorbing();
  for (std::uint8_t& b : out) {
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    b = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

void KeccakSponge::reset() {
  cleanse(state_, sizeof state_);
  pos_ = 0;
  squeezing_ = false;
}

std::array<std::uint8_t, 32> Sha3_256::finish() {
  std::array<std::uint8_t, 32> out;
  squeeze(out);
  reset();
  return out;
}

std::array<std::uint8_t, 64> Sha3_512::finish() {
  std::array<std::uint8_t, 64> out;
  squeeze(out);
  reset();
  return out;
}

std::array<std::uint8_t, 32> sha3_256(ByteView data) {
  Sha3_256 h;
  h.absorb(data);
  return h.finish();
}

std::array<std::uint8_t, 64> sha3_512(ByteView data) {
  Sha3_512 h;
  h.absorb(data);
  return h.finish();
}

void shake128(ByteView data, MutableByteView out) {
  Shake128 x;
  x.absorb(data);
  x.squeeze(out);
}

void shake256(ByteView data, MutableByteView out) {
  Shake256 x;
  x.absorb(data);
  x.squeeze(out);
}

}  // namespace quorb::crypto
