#pragma once
// AEAD ciphers (libcrypto): AES-GCM and ChaCha20-Poly1305 with 12-byte nonces
// and 16-byte tags. One Aead holds one key schedule; each record only sets a
// new nonce, so sealing and opening allocate nothing.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "crypto/detail/handles.h"
#include "crypto/error.h"


namespace quorb::crypto {
namespace detail {
class SmallAead;
}

enum class AeadAlg : std::uint8_t { Aes128Gcm, Aes192Gcm, Aes256Gcm, Chacha20Poly1305 };

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;

std::size_t aead_key_size(AeadAlg alg);

class Aead {
 public:
  // The key must have aead_key_size(alg) bytes.
  static CryptoResult<Aead> create(AeadAlg alg, ByteView key);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  AeadAlg alg() const { return alg_; }

  // Writes the ciphertext followed by the tag to out (plaintext.size() + 16
  // bytes) and returns that count. out may start at plaintext's first byte
  // (in place); other overlaps are not allowed.
  CryptoResult<std::size_t> seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out);

  // Opens ciphertext-and-tag into out (sealed.size() - 16 bytes) and returns
  // that count; in place as for seal. A wrong tag gives AuthenticationFailed
  // and leaves zeros in out.
  CryptoResult<std::size_t> open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out);

 private:
  Aead(AeadAlg alg, evp_cipher_ctx_st* ctx);
  // tag: the expected tag when opening, empty when sealing.
  CryptoResult<std::size_t> run(bool encrypt, ByteView nonce, ByteView tag, ByteView aad, ByteView in,
                                MutableByteView out);
  bool start(bool encrypt, ByteView nonce, ByteView tag);
  bool small_record(ByteView nonce, ByteView aad, ByteView in) const;

  AeadAlg alg_;
  detail::CipherCtxHandle ctx_;
  // The direction the context was last initialised for.
  bool encrypting_ = true;
  // AES-GCM takes a new nonce as a parameter without a full re-initialisation.
  bool nonce_param_ = false;
  // Short records without libcrypto, where the machine allows.
  std::unique_ptr<detail::SmallAead> small_;
};

}  // namespace quorb::crypto
