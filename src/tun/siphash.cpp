/*
 * Computes SipHash-1-3 over data that arrives in pieces. write() packs bytes little-endian into an
 * 8-byte word and compresses each full word with one round. finish() pads the last partial word
 * with the length and runs the finalization on copies of the state. Calling finish() therefore
 * leaves the hasher unchanged.
 */
#include "tun/siphash.h"

#include <bit>

namespace quorb::tun {

namespace {

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(ByteView data) {
  for (std::uint8_t b : data) {
    // Byte i of a word lands at bits 8*i: bytes 01 then 02 make tail_ 0x0201.
    tail_ |= std::uint64_t{b} << (8 * ntail_);
    if (++ntail_ == 8) {
      v3_ ^= tail_;
      round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      ntail_ = 0;
    }
  }
  length_ += data.size();
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Final block: the leftover bytes in the low positions and the total length's low byte in the
  // top byte. After 3 bytes, 0x03 sits at bits 56 to 63.
  const std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  // Marks finalization before the three closing rounds.
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data) {
  SipHasher13 h(k0, k1);
  h.write(data);
  return h.finish();
}

}  // namespace quorb::tun
