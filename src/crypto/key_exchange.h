#pragma once
// Diffie-Hellman key exchange (libcrypto): X25519, P-256 and P-384.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "crypto/detail/handles.h"
#include "crypto/error.h"
#include "crypto/secure.h"

namespace quorb::crypto {

enum class KeyExchangeGroup : std::uint8_t { X25519, P256, P384 };

// X25519: 32 raw bytes; P-256/P-384: the uncompressed point (65 / 97 bytes).
std::size_t key_exchange_public_size(KeyExchangeGroup group);
// 32, 32 and 48 bytes.
std::size_t key_exchange_secret_size(KeyExchangeGroup group);

// An ephemeral private key of a group; it can derive any number of secrets.
class KeyExchangePrivateKey {
 public:
  static KeyExchangePrivateKey generate(KeyExchangeGroup group);
  KeyExchangePrivateKey(KeyExchangePrivateKey&&) noexcept = default;
  KeyExchangePrivateKey& operator=(KeyExchangePrivateKey&&) noexcept = default;

  KeyExchangeGroup group() const { return group_; }
  ByteView public_key() const { return {public_.data(), key_exchange_public_size(group_)}; }
  // Writes key_exchange_secret_size() bytes to out and returns that count. A
  // peer key of the wrong size, off the curve, not in uncompressed form, or
  // giving the all-zero X25519 secret is refused with InvalidKey.
  CryptoResult<std::size_t> derive(ByteView peer_public, MutableByteView out) const;

 private:
  KeyExchangePrivateKey(KeyExchangeGroup group, detail::PkeyHandle key);
  KeyExchangeGroup group_;
  detail::PkeyHandle key_;
  std::array<std::uint8_t, 97> public_{};
};

// X25519 over raw 32-byte keys (RFC 7748).
struct X25519KeyPair {
  SecretBytes<32> private_key;
  std::array<std::uint8_t, 32> public_key;
};

X25519KeyPair x25519_generate();
X25519KeyPair x25519_from_private(std::span<const std::uint8_t, 32> private_key);
// The shared secret; a peer key that is not 32 bytes is InvalidArgument, one
// that gives the all-zero secret is InvalidKey.
CryptoResult<SecretBytes<32>> x25519(std::span<const std::uint8_t, 32> private_key, ByteView peer_public);
// The same for a pair made here: its public key is taken as it stands
// instead of being computed again from the private key.
CryptoResult<SecretBytes<32>> x25519(const X25519KeyPair& own, ByteView peer_public);

}  // namespace quorb::crypto
