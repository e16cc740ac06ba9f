#pragma once
// Random bytes, constant-time comparison, cleansing, and a fixed-size secret
// buffer that wipes itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace quorb::crypto {

// Fills out from the system's cryptographically secure generator (per-thread
// DRBG). Aborts the process if the generator cannot deliver: there is no safe
// way to go on without randomness.
void random_bytes(MutableByteView out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

// True when a and b have the same length and content; the time taken depends
// only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void cleanse(MutableByteView data);
void cleanse(void* data, std::size_t size);

// A fixed-size byte array that is wiped when it goes away.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() : bytes_{} {}
  explicit SecretBytes(std::span<const std::uint8_t, N> src) {
    std::copy(src.begin(), src.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretBytes() { cleanse(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  operator ByteView() const { return bytes_; }
  operator MutableByteView() { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace quorb::crypto
