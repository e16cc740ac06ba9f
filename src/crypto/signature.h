#pragma once
// Public keys and signature verification (libcrypto): Ed25519, ECDSA,
// RSA-PSS and RSA PKCS#1 v1.5.
#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "crypto/detail/handles.h"
#include "crypto/error.h"

namespace quorb::crypto {

enum class SignatureAlgorithm : std::uint8_t {
  Ed25519,
  EcdsaSha256,
  EcdsaSha384,
  EcdsaSha512,
  RsaPssSha256,  // MGF1 with the same hash, salt length = hash length
  RsaPssSha384,
  RsaPssSha512,
  RsaPkcs1Sha256,
  RsaPkcs1Sha384,
  RsaPkcs1Sha512,
};

enum class PublicKeyType : std::uint8_t { Ed25519, EcP256, EcP384, EcP521, Rsa, RsaPss, Other };

class PublicKey {
 public:
  // A DER SubjectPublicKeyInfo; trailing bytes are refused.
  static CryptoResult<PublicKey> from_spki_der(ByteView der);
  // The subject key of a DER X.509 certificate; trailing bytes are refused.
  static CryptoResult<PublicKey> from_x509_der(ByteView der);

  PublicKey(PublicKey&&) noexcept = default;
  PublicKey& operator=(PublicKey&&) noexcept = default;

  PublicKeyType type() const { return type_; }
  // Key size in bits (modulus size for RSA, field size for EC).
  int bits() const;
  // The 32 raw bytes of an Ed25519 key; none for other types.
  std::optional<std::array<std::uint8_t, 32>> ed25519_bytes() const;

  // Ok when `signature` is a valid signature of `message` (hashed by the
  // algorithm; ECDSA signatures are DER). An algorithm that does not fit the
  // key's type gives InvalidKey; a bad signature gives VerificationFailed.
  CryptoResult<void> verify(SignatureAlgorithm alg, ByteView message, ByteView signature) const;

 private:
  explicit PublicKey(detail::PkeyHandle key);
  detail::PkeyHandle key_;
  PublicKeyType type_ = PublicKeyType::Other;
};

}  // namespace quorb::crypto
