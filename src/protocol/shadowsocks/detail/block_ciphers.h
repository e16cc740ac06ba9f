#pragma once
// Block-level primitives the crypto kit does not offer: AES decryption of one
// block and XChaCha20-Poly1305 (HChaCha20 subkey, then ChaCha20-Poly1305).
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace quorb::protocol::shadowsocks::detail {

// AES-128/192/256 by key length, one 16-byte block (ECB, no padding).
bool aes_decrypt_block(ByteView key, std::span<const std::uint8_t, 16> in, std::span<std::uint8_t, 16> out);

void hchacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> nonce,
               std::span<std::uint8_t, 32> out);

inline constexpr std::size_t kXChachaNonceSize = 24;

// out gets plaintext + 16-byte tag; false when the key is not 32 bytes.
bool xchacha20_poly1305_seal(ByteView key, std::span<const std::uint8_t, 24> nonce, ByteView plaintext,
                             MutableByteView out);
// out gets sealed.size() - 16 bytes; false on a bad key or tag.
bool xchacha20_poly1305_open(ByteView key, std::span<const std::uint8_t, 24> nonce, ByteView sealed,
                             MutableByteView out);

}  // namespace quorb::protocol::shadowsocks::detail
