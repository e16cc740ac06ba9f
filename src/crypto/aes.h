#pragma once
// Raw AES (libcrypto): single-block encryption and CTR keystreams.
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "crypto/detail/handles.h"
#include "crypto/error.h"


namespace quorb::crypto {

inline constexpr std::size_t kAesBlockSize = 16;

// AES-128/192/256 by key length; encrypts one 16-byte block at a time (ECB,
// no padding).
class AesBlockEncryptor {
 public:
  static CryptoResult<AesBlockEncryptor> create(ByteView key);
  AesBlockEncryptor(AesBlockEncryptor&&) noexcept;
  AesBlockEncryptor& operator=(AesBlockEncryptor&&) noexcept;
  ~AesBlockEncryptor();

  // in and out may be the same block.
  void encrypt_block(std::span<const std::uint8_t, 16> in, std::span<std::uint8_t, 16> out);

 private:
  explicit AesBlockEncryptor(evp_cipher_ctx_st* ctx);
  detail::CipherCtxHandle ctx_;
};

// One-shot form of AesBlockEncryptor.
CryptoResult<void> aes_encrypt_block(ByteView key, std::span<const std::uint8_t, 16> in,
                                     std::span<std::uint8_t, 16> out);

// AES in counter mode: the 16-byte initial counter block counts as a 128-bit
// big-endian integer. Successive calls continue the keystream.
class AesCtr {
 public:
  static CryptoResult<AesCtr> create(ByteView key, std::span<const std::uint8_t, 16> iv);
  AesCtr(AesCtr&&) noexcept;
  AesCtr& operator=(AesCtr&&) noexcept;
  ~AesCtr();

  // out = in XOR keystream; out.size() must equal in.size(); in place allowed.
  void apply(ByteView in, MutableByteView out);
  // The next out.size() bytes of the keystream.
  void keystream(MutableByteView out);

 private:
  explicit AesCtr(evp_cipher_ctx_st* ctx);
  detail::CipherCtxHandle ctx_;
};

}  // namespace quorb::crypto
