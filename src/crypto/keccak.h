#pragma once
// Keccak-f[1600] sponge (FIPS 202): SHA3-256, SHA3-512, SHAKE128 and SHAKE256
// with incremental absorbing and incremental squeezing.
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace quorb::crypto {

void keccak_f1600(std::uint64_t state[25]);

class KeccakSponge {
 public:
  ~KeccakSponge();

  // Absorbs more input; only before the first squeeze.
  void absorb(ByteView data);
  // The next out.size() output bytes; the first call pads the input.
  void squeeze(MutableByteView out);
  void reset();

 protected:
  KeccakSponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {}

 private:
  void finish_absorbing();

  std::uint64_t state_[25] = {};
  std::size_t rate_;
  std::uint8_t suffix_;
  std::size_t pos_ = 0;  // bytes of the current block absorbed or squeezed
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  Shake128() : KeccakSponge(168, 0x1F) {}
};

class Shake256 : public KeccakSponge {
 public:
  Shake256() : KeccakSponge(136, 0x1F) {}
};

class Sha3_256 : public KeccakSponge {
 public:
  Sha3_256() : KeccakSponge(136, 0x06) {}
  std::array<std::uint8_t, 32> finish();
};

class Sha3_512 : public KeccakSponge {
 public:
  Sha3_512() : KeccakSponge(72, 0x06) {}
  std::array<std::uint8_t, 64> finish();
};

std::array<std::uint8_t, 32> sha3_256(ByteView data);
std::array<std::uint8_t, 64> sha3_512(ByteView data);
void shake128(ByteView data, MutableByteView out);
void shake256(ByteView data, MutableByteView out);

}  // namespace quorb::crypto
