/*
 * Wraps a libcrypto public key parsed from SubjectPublicKeyInfo or certificate DER, and verifies
 * signatures with it. Construction classifies the key once into a PublicKeyType. verify first
 * checks that the requested SignatureAlgorithm fits that type. It then maps the algorithm to a
 * digest name and an RSA padding and runs one-shot EVP verification.
 */
#include "crypto/signature.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/detail/ossl.h"
#include "crypto/detail/x509_cache.h"

namespace quorb::crypto {
namespace {

PublicKeyType classify(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) return PublicKeyType::Ed25519;
  if (EVP_PKEY_is_a(key, "RSA")) return PublicKeyType::Rsa;
  if (EVP_PKEY_is_a(key, "RSA-PSS")) return PublicKeyType::RsaPss;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    std::size_t len = 0;
    // If the group name cannot be read, the key is classified as Other, which no algorithm fits.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
      return PublicKeyType::Other;
    }
    // Both the OpenSSL short names and the NIST names are accepted; any other curve falls through
    // to Other.
    if (std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0) return PublicKeyType::EcP256;
    if (std::strcmp(group, "secp384r1") == 0 || std::strcmp(group, "P-384") == 0) return PublicKeyType::EcP384;
    if (std::strcmp(group, "secp521r1") == 0 || std::strcmp(group, "P-521") == 0) return PublicKeyType::EcP521;
  }
  return PublicKeyType::Other;
}

struct AlgInfo {
  const char* md;  // null for Ed25519
  int rsa_padding;  // 0 when not RSA
};

AlgInfo info(SignatureAlgorithm alg) {
  switch (alg) {
    // Ed25519 gets no digest name because EdDSA hashes the message itself inside DigestVerify.
    case SignatureAlgorithm::Ed25519: return {nullptr, 0};
    case SignatureAlgorithm::EcdsaSha256: return {"SHA2-256", 0};
    case SignatureAlgorithm::EcdsaSha384: return {"SHA2-384", 0};
    case SignatureAlgorithm::EcdsaSha512: return {"SHA2-512", 0};
    case SignatureAlgorithm::RsaPssSha256: return {"SHA2-256", RSA_PKCS1_PSS_PADDING};
    case SignatureAlgorithm::RsaPssSha384: return {"SHA2-384", RSA_PKCS1_PSS_PADDING};
    case SignatureAlgorithm::RsaPssSha512: return {"SHA2-512", RSA_PKCS1_PSS_PADDING};
    case SignatureAlgorithm::RsaPkcs1Sha256: return {"SHA2-256", RSA_PKCS1_PADDING};
    case SignatureAlgorithm::RsaPkcs1Sha384: return {"SHA2-384", RSA_PKCS1_PADDING};
    case SignatureAlgorithm::RsaPkcs1Sha512: return {"SHA2-512", RSA_PKCS1_PADDING};
  }
  // Reached only for a value outside the enumerators, and it gives a null md with no padding.
  return {nullptr, 0};
}

bool fits(SignatureAlgorithm alg, PublicKeyType type) {
  switch (alg) {
    case SignatureAlgorithm::Ed25519: return type == PublicKeyType::Ed25519;
    case SignatureAlgorithm::EcdsaSha256:
    case SignatureAlgorithm::EcdsaSha384:
    case SignatureAlgorithm::EcdsaSha512:
      // The ECDSA hash is not tied to the curve: any of the three hashes fits any of the three
      // curves.
      return type == PublicKeyType::EcP256 || type == PublicKeyType::EcP384 || type == PublicKeyType::EcP521;
    case SignatureAlgorithm::RsaPssSha256:
    case SignatureAlgorithm::RsaPssSha384:
    // PSS accepts both plain RSA keys and RSA-PSS keys, while PKCS#1 v1.5 below accepts only plain
    // RSA keys.
    case SignatureAlgorithm::RsaPssSha512: return type == PublicKeyType::Rsa || type == PublicKeyType::RsaPss;
    case SignatureAlgorithm::RsaPkcs1Sha256:
    case SignatureAlgorithm::RsaPkcs1Sha384:
    case SignatureAlgorithm::RsaPkcs1Sha512: return type == PublicKeyType::Rsa;
  }
  return false;
}

}  // namespace

// classify reads key_ after the move, which relies on key_ being declared before type_.
PublicKey::PublicKey(detail::PkeyHandle key) : key_(std::move(key)), type_(classify(key_.get())) {}

CryptoResult<PublicKey> PublicKey::from_spki_der(ByteView der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  detail::PkeyHandle owned(key);
  // d2i_PUBKEY advances p past what it parsed, so requiring p to reach the end rejects DER with
  // trailing bytes. owned frees a parsed key on that path too.
  if (key == nullptr || p != der.data() + der.size()) {
    return crypto_fail(CryptoErrorKind::InvalidKey, "malformed subject public key info");
  }
  return PublicKey(std::move(owned));
}

CryptoResult<PublicKey> PublicKey::from_x509_der(ByteView der) {
  detail::SharedX509 cert = detail::parse_x509_shared(der);
  if (!cert) return crypto_fail(CryptoErrorKind::InvalidKey, "malformed certificate");
  // X509_get_pubkey returns a new reference, which key owns. It is null when the certificate's key
  // cannot be decoded.
  detail::PkeyHandle key(X509_get_pubkey(cert.get()));
  if (!key) return crypto_fail(CryptoErrorKind::InvalidKey, "certificate public key not supported");
  return PublicKey(std::move(key));
}

int PublicKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

std::optional<std::array<std::uint8_t, 32>> PublicKey::ed25519_bytes() const {
  if (type_ != PublicKeyType::Ed25519) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::size_t len = out.size();
  // Gives nullopt for any key type but Ed25519, or when libcrypto does not return exactly 32 raw
  // bytes.
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

CryptoResult<void> PublicKey::verify(SignatureAlgorithm alg, ByteView message, ByteView signature) const {
  if (!fits(alg, type_)) return crypto_fail(CryptoErrorKind::InvalidKey, "signature algorithm does not fit the key");
  const AlgInfo ai = info(alg);
  detail::MdCtxHandle ctx(detail::checked(EVP_MD_CTX_new()));
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed with it. A null md selects Ed25519's one-shot mode.
  if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, ai.md, nullptr, nullptr, key_.get(), nullptr) != 1) {
    return crypto_fail(CryptoErrorKind::Backend, "signature verification setup failed");
  }
  if (ai.rsa_padding != 0) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, ai.rsa_padding) != 1 ||
        (ai.rsa_padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
      return crypto_fail(CryptoErrorKind::Backend, "signature verification setup failed");
    }
  }
  // Any result other than 1, whether a bad signature or a libcrypto error, is reported as
  // VerificationFailed.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return crypto_fail(CryptoErrorKind::VerificationFailed, "signature verification failed");
  }
  return {};
}

}  // namespace quorb::crypto
