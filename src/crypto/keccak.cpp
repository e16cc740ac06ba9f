#include "crypto/keccak.h"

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

// Rotation offsets and target positions of the combined rho and pi steps,
// walking the lanes in pi order starting at lane 1.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void keccak_f1600(std::uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    // theta
    std::uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi
    std::uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const std::uint64_t next = a[j];
      a[j] = rotl(t, kRho[i]);
      t = next;
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      std::uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    // iota
    a[0] ^= kRoundConstants[round];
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
