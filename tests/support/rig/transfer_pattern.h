#pragma once
// The byte pattern of the transfer tool: both ends regenerate what the other
// sends from a seed, so either can check what it received.
#include <cstddef>
#include <cstdint>

namespace quorb::test {

inline constexpr std::uint32_t kTransferMagic = 0x71726266;  // header of every stream and datagram

class TransferPattern {
 public:
  explicit TransferPattern(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (left_ == 0) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        word_ = state_;
        left_ = 8;
      }
      out[i] = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  unsigned left_ = 0;
};

}  // namespace quorb::test
