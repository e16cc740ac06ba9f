#pragma once
// AES-GCM for short records (the length prefixes and small payloads of
// chunked streams) on x86-64 with AES-NI and PCLMULQDQ. libcrypto's fixed
// cost per record is several times the work of a record of a few bytes;
// this path has none of it. Longer records stay with libcrypto, whose
// stitched code is faster per byte.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"

namespace quorb::crypto::detail {

class SmallGcm {
 public:
  // Records up to this many bytes of text and of associated data.
  static constexpr std::size_t kMaxRecord = 64;

  // None when the processor lacks the instructions; key of 16, 24 or 32 bytes.
  static std::unique_ptr<SmallGcm> create(ByteView key);

  SmallGcm(const SmallGcm&) = delete;
  SmallGcm& operator=(const SmallGcm&) = delete;
  ~SmallGcm();

  // Writes in.size() bytes of ciphertext to out (which may be in.data()) and
  // the 16-byte tag to tag.
  void seal(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out, std::uint8_t* tag) const;
  // Checks the tag, then writes the plaintext to out (which may be
  // in.data()); on a wrong tag out is left untouched and false returned.
  bool open(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out, const std::uint8_t* tag) const;

 private:
  SmallGcm() = default;

  alignas(16) std::uint8_t round_keys_[15 * 16];
  alignas(16) std::uint8_t hash_key_[16];  // E(K, 0) as a big-endian number
  int rounds_ = 0;
};

}  // namespace quorb::crypto::detail
