/*
 * Implements the Keccak-f[1600] permutation and a byte-oriented sponge over it, on which SHA3-256,
 * SHA3-512, SHAKE128 and SHAKE256 are built. The sponge XORs input into the first rate_ bytes of a
 * 25-lane state with little-endian lanes, and it permutes each time rate_ bytes have been
 * absorbed. On the first squeeze it adds the suffix_ byte and the final 0x80 bit, then switches to
 * output. absorb must not follow a squeeze until reset() wipes the state. The SHA3 finish()
 * methods squeeze a fixed-size output and then reset, so one instance can hash another message.
 */
#include "crypto/keccak.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "crypto/secure.h"

namespace quorb::crypto {
namespace {

// The iota constants, one per round of the 24, XORed into lane ba at the end of each round.
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Builds the value from p[7] down to p[0], so the result is little-endian whatever the host byte
// order, and p needs no alignment.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// One round from the lanes named A.. into those named E..: theta, then rho
// and pi into a row b0..b4, chi into that row of E, iota on its first lane.
// Rows are named b g k m s, columns a e i o u.
#define QUORB_KECCAK_ROUND(A, E, rc)          \
  c0 = A##ba ^ A##ga ^ A##ka ^ A##ma ^ A##sa; \
  c1 = A##be ^ A##ge ^ A##ke ^ A##me ^ A##se; \
  c2 = A##bi ^ A##gi ^ A##ki ^ A##mi ^ A##si; \
  c3 = A##bo ^ A##go ^ A##ko ^ A##mo ^ A##so; \
  c4 = A##bu ^ A##gu ^ A##ku ^ A##mu ^ A##su; \
  d0 = c4 ^ std::rotl(c1, 1);                 \
  d1 = c0 ^ std::rotl(c2, 1);                 \
  d2 = c1 ^ std::rotl(c3, 1);                 \
  d3 = c2 ^ std::rotl(c4, 1);                 \
  d4 = c3 ^ std::rotl(c0, 1);                 \
  b0 = A##ba ^ d0;                            \
  b1 = std::rotl(A##ge ^ d1, 44);             \
  b2 = std::rotl(A##ki ^ d2, 43);             \
  b3 = std::rotl(A##mo ^ d3, 21);             \
  b4 = std::rotl(A##su ^ d4, 14);             \
  E##ba = b0 ^ (~b1 & b2) ^ (rc);             \
  E##be = b1 ^ (~b2 & b3);                    \
  E##bi = b2 ^ (~b3 & b4);                    \
  E##bo = b3 ^ (~b4 & b0);                    \
  E##bu = b4 ^ (~b0 & b1);                    \
  b0 = std::rotl(A##bo ^ d3, 28);             \
  b1 = std::rotl(A##gu ^ d4, 20);             \
  b2 = std::rotl(A##ka ^ d0, 3);              \
  b3 = std::rotl(A##me ^ d1, 45);             \
  b4 = std::rotl(A##si ^ d2, 61);             \
  E##ga = b0 ^ (~b1 & b2);                    \
  E##ge = b1 ^ (~b2 & b3);                    \
  E##gi = b2 ^ (~b3 & b4);                    \
  E##go = b3 ^ (~b4 & b0);                    \
  E##gu = b4 ^ (~b0 & b1);                    \
  b0 = std::rotl(A##be ^ d1, 1);              \
  b1 = std::rotl(A##gi ^ d2, 6);              \
  b2 = std::rotl(A##ko ^ d3, 25);             \
  b3 = std::rotl(A##mu ^ d4, 8);              \
  b4 = std::rotl(A##sa ^ d0, 18);             \
  E##ka = b0 ^ (~b1 & b2);                    \
  E##ke = b1 ^ (~b2 & b3);                    \
  E##ki = b2 ^ (~b3 & b4);                    \
  E##ko = b3 ^ (~b4 & b0);                    \
  E##ku = b4 ^ (~b0 & b1);                    \
  b0 = std::rotl(A##bu ^ d4, 27);             \
  b1 = std::rotl(A##ga ^ d0, 36);             \
  b2 = std::rotl(A##ke ^ d1, 10);             \
  b3 = std::rotl(A##mi ^ d2, 15);             \
  b4 = std::rotl(A##so ^ d3, 56);             \
  E##ma = b0 ^ (~b1 & b2);                    \
  E##me = b1 ^ (~b2 & b3);                    \
  E##mi = b2 ^ (~b3 & b4);                    \
  E##mo = b3 ^ (~b4 & b0);                    \
  E##mu = b4 ^ (~b0 & b1);                    \
  b0 = std::rotl(A##bi ^ d2, 62);             \
  b1 = std::rotl(A##go ^ d3, 55);             \
  b2 = std::rotl(A##ku ^ d4, 39);             \
  b3 = std::rotl(A##ma ^ d0, 41);             \
  b4 = std::rotl(A##se ^ d1, 2);              \
  E##sa = b0 ^ (~b1 & b2);                    \
  E##se = b1 ^ (~b2 & b3);                    \
  E##si = b2 ^ (~b3 & b4);                    \
  E##so = b3 ^ (~b4 & b0);                    \
  E##su = b4 ^ (~b0 & b1);

// Two rounds per pass with every lane in a local: a holds the state, e the
// state after the first round of the pass.
void keccak_f1600(std::uint64_t s[25]) {
  // Lane s[5*row + col] goes into a local named by row (b g k m s) and column (a e i o u), so the
  // unrolled rounds work on named variables instead of array slots.
  std::uint64_t aba = s[0], abe = s[1], abi = s[2], abo = s[3], abu = s[4], aga = s[5], age = s[6], agi = s[7],
                ago = s[8], agu = s[9], aka = s[10], ake = s[11], aki = s[12], ako = s[13], aku = s[14], ama = s[15],
                ame = s[16], ami = s[17], amo = s[18], amu = s[19], asa = s[20], ase = s[21], asi = s[22],
                aso = s[23], asu = s[24];
  std::uint64_t eba, ebe, ebi, ebo, ebu, ega, ege, egi, ego, egu, eka, eke, eki, eko, eku, ema, eme, emi, emo, emu,
                esa, ese, esi, eso, esu;
  std::uint64_t c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  // Each pass runs a into e and then e back into a; 24 is even, so after 12 passes the final state
  // is in the a lanes, and only those are written back.
  for (int round = 0; round < 24; round += 2) {
    QUORB_KECCAK_ROUND(a, e, kRoundConstants[round])
    QUORB_KECCAK_ROUND(e, a, kRoundConstants[round + 1])
  }
  s[0] = aba; s[1] = abe; s[2] = abi; s[3] = abo; s[4] = abu;
  s[5] = aga; s[6] = age; s[7] = agi; s[8] = ago; s[9] = agu;
  s[10] = aka; s[11] = ake; s[12] = aki; s[13] = ako; s[14] = aku;
  s[15] = ama; s[16] = ame; s[17] = ami; s[18] = amo; s[19] = amu;
  s[20] = asa; s[21] = ase; s[22] = asi; s[23] = aso; s[24] = asu;
}

#undef QUORB_KECCAK_ROUND

KeccakSponge::~KeccakSponge() { cleanse(state_, sizeof state_); }

void KeccakSponge::absorb(ByteView data) {
  assert(!squeezing_);
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Byte by byte up to a lane boundary, lanes while whole blocks remain.
  while (n > 0) {
    // The lane-wide path needs a lane-aligned position and at least 8 bytes left; its inner loop
    // stops when pos_ reaches rate_, so the check below can permute.
    if (pos_ % 8 == 0 && n >= 8) {
      while (n >= 8 && pos_ < rate_) {
        state_[pos_ / 8] ^= load_le64(p);
        p += 8;
        n -= 8;
        pos_ += 8;
      }
    } else {
      // The byte at offset pos_ goes into lane pos_/8 at bit 8*(pos_%8); for example pos_ = 13
      // XORs it into lane 1, shifted left by 40 bits.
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
  // absorb() permutes and resets pos_ whenever pos_ reaches rate_, so here pos_ is below rate_.
  // When pos_ is rate_-1, the suffix and the 0x80 land in the same byte and combine by XOR.
  state_[pos_ / 8] ^= std::uint64_t{suffix_} << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(state_);
  pos_ = 0;
  // From now on pos_ counts output bytes taken from the current block.
  squeezing_ = true;
}

void KeccakSponge::squeeze(MutableByteView out) {
  if (!squeezing_) finish_absorbing();
  for (std::uint8_t& b : out) {
    // The permutation runs only when another output byte is needed, so a squeeze that ends on a
    // block boundary leaves it to the next call.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    // Reads byte pos_ from its lane with the same little-endian placement that absorption uses.
    b = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

void KeccakSponge::reset() {
  // Zeroing the state and clearing squeezing_ returns the sponge to a fresh absorbing state with
  // the same rate and suffix.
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
