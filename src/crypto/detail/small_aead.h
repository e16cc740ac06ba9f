#pragma once
// AEAD for short records (the length prefixes and small payloads of chunked
// streams). libcrypto's fixed cost per record is several times the work of
// a record of a few bytes; these paths have none of it. Longer records stay
// with libcrypto, whose code is faster per byte.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"

namespace quorb::crypto::detail {

class SmallAead {
 public:
  // Records up to this many bytes of text and of associated data.
  static constexpr std::size_t kMaxRecord = 128;

  virtual ~SmallAead() = default;

  // Writes in.size() bytes of ciphertext to out (which may be in.data()) and
  // the 16-byte tag to tag; nonce has 12 bytes.
  virtual void seal(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out,
                    std::uint8_t* tag) const = 0;
  // Checks the tag, then writes the plaintext to out (which may be
  // in.data()); on a wrong tag out is left untouched and false returned.
  virtual bool open(const std::uint8_t* nonce, ByteView aad, ByteView in, std::uint8_t* out,
                    const std::uint8_t* tag) const = 0;
};

// AES-GCM on x86-64 with AES-NI and PCLMULQDQ; none on other processors.
// Key of 16, 24 or 32 bytes.
std::unique_ptr<SmallAead> make_small_aes_gcm(ByteView key);
// ChaCha20-Poly1305 where the compiler has 128-bit integers; key of 32 bytes.
std::unique_ptr<SmallAead> make_small_chacha20_poly1305(ByteView key);
// Its Poly1305, of a message of whole 16-byte blocks; false where there is
// no short path.
bool poly1305_whole_blocks(const std::uint8_t* key, ByteView message, std::uint8_t* tag);

}  // namespace quorb::crypto::detail
