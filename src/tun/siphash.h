#pragma once
// SipHash-1-3 (one compression round, three finalization rounds): the hash
// of the engine's per-target counter labels (keys 0, 0) and of its flow
// table (random keys).
#include <cstdint>

#include "base/bytes.h"

namespace quorb::tun {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data);

// The hasher state over several pieces, as if they were one byte string.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1);
  void write(ByteView data);
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes not yet in a word, little-endian
  unsigned ntail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace quorb::tun
