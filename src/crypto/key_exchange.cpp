/*
 * Performs Diffie-Hellman over X25519, P-256 and P-384. It turns raw byte keys into libcrypto key
 * objects and asks libcrypto for the shared secret. KeyExchangePrivateKey holds a generated key
 * together with its encoded public key. The free x25519 functions instead rebuild a libcrypto key
 * from raw 32-byte keys on every call. Every derivation checks the peer key through peer_key and
 * then runs through derive_with, which wipes the output buffer whenever libcrypto refuses.
 */
#include "crypto/key_exchange.h"

#include <openssl/core_names.h>

#include "crypto/detail/ossl.h"

namespace quorb::crypto {
namespace {

// Any group other than P256 maps to "P-384", so callers pass only the two EC groups.
const char* curve_name(KeyExchangeGroup group) { return group == KeyExchangeGroup::P256 ? "P-256" : "P-384"; }

detail::PkeyHandle x25519_private(std::span<const std::uint8_t, 32> priv) {
  return detail::PkeyHandle(
      detail::checked(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, priv.data(), priv.size())));
}

// Both halves given: libcrypto takes the public key as it stands.
detail::PkeyHandle x25519_pair(const X25519KeyPair& pair) {
  // The key is built from parameters so that both halves are imported together, and
  // EVP_PKEY_KEYPAIR asks for a key with private and public parts. Any failure of the import is
  // raised as std::bad_alloc.
  detail::PkeyCtxPtr ctx(detail::checked(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr)));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<std::uint8_t*>(pair.private_key.data()), 32),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(pair.public_key.data()), 32),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1)
    throw std::bad_alloc();
  return detail::PkeyHandle(key);
}

// The peer's public key as a libcrypto key, or null when it is malformed.
detail::PkeyHandle peer_key(KeyExchangeGroup group, ByteView pub) {
  // The size check comes first, so the pub[0] read below always has a byte: 65 of them for P-256
  // or 97 for P-384.
  if (pub.size() != key_exchange_public_size(group)) return nullptr;
  if (group == KeyExchangeGroup::X25519) {
    return detail::PkeyHandle(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, pub.data(), pub.size()));
  }
  // 0x04 marks an uncompressed point; any other leading byte is refused here even when the length
  // fits.
  if (pub[0] != 0x04) return nullptr;
  detail::PkeyCtxPtr ctx(detail::checked(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve_name(group)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(pub.data()), pub.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  // A point that libcrypto will not import for the named curve makes this fail and yields null,
  // which derive reports as malformed.
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return detail::PkeyHandle(key);
}

CryptoResult<std::size_t> derive_with(EVP_PKEY* own, EVP_PKEY* peer, MutableByteView out, std::size_t expected) {
  // len starts as the buffer capacity and comes back as the written length. For example, a 48-byte
  // buffer for P-256 passes this check and len returns as 32.
  if (out.size() < expected) return crypto_fail(CryptoErrorKind::InvalidArgument, "shared secret buffer too small");
  detail::PkeyCtxPtr ctx(detail::checked(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr)));
  std::size_t len = out.size();
  // The 1 passed to EVP_PKEY_derive_set_peer_ex asks libcrypto to validate the peer key. A derived
  // length other than the group's secret size is treated as a refusal too.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != expected) {
    // For valid key sizes the only refusal left is an invalid point or, for
    // X25519, a small-order peer giving the all-zero secret.
    cleanse(out);
    return crypto_fail(CryptoErrorKind::InvalidKey, "key exchange refused the peer public key");
  }
  return len;
}

}  // namespace

std::size_t key_exchange_public_size(KeyExchangeGroup group) {
  switch (group) {
    case KeyExchangeGroup::X25519: return 32;
    case KeyExchangeGroup::P256: return 65;
    case KeyExchangeGroup::P384: return 97;
  }
  // Reached only for a value outside the three enumerators.
  return 0;
}

// A secret is the size of one field element: 48 bytes for P-384 and 32 bytes for P-256 and X25519.
std::size_t key_exchange_secret_size(KeyExchangeGroup group) { return group == KeyExchangeGroup::P384 ? 48 : 32; }

KeyExchangePrivateKey::KeyExchangePrivateKey(KeyExchangeGroup group, detail::PkeyHandle key)
    : group_(group), key_(std::move(key)) {
  // public_ holds 97 bytes, the largest encoding. A length that does not match the group (32, 65
  // or 97) is raised as std::bad_alloc.
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, public_.data(), public_.size(),
                                      &len) != 1 ||
      len != key_exchange_public_size(group)) {
    throw std::bad_alloc();
  }
}

KeyExchangePrivateKey KeyExchangePrivateKey::generate(KeyExchangeGroup group) {
  EVP_PKEY* key = group == KeyExchangeGroup::X25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_name(group));
  return KeyExchangePrivateKey(group, detail::PkeyHandle(detail::checked(key)));
}

CryptoResult<std::size_t> KeyExchangePrivateKey::derive(ByteView peer_public, MutableByteView out) const {
  // A wrong size, a prefix other than 0x04 or an unimportable point all give null here, which is
  // reported as InvalidKey.
  detail::PkeyHandle peer = peer_key(group_, peer_public);
  if (!peer) return crypto_fail(CryptoErrorKind::InvalidKey, "malformed key exchange public key");
  return derive_with(key_.get(), peer.get(), out, key_exchange_secret_size(group_));
}

X25519KeyPair x25519_generate() {
  SecretBytes<32> priv;
  // The private key is plain random bytes; x25519_from_private then computes the matching public
  // key.
  random_bytes(priv);
  return x25519_from_private(priv.span());
}

X25519KeyPair x25519_from_private(std::span<const std::uint8_t, 32> private_key) {
  X25519KeyPair pair{SecretBytes<32>(private_key), {}};
  detail::PkeyHandle key = x25519_private(private_key);
  std::size_t len = pair.public_key.size();
  // len starts as the 32-byte capacity. Failure to read the public half is raised as
  // std::bad_alloc.
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1) throw std::bad_alloc();
  return pair;
}

static CryptoResult<SecretBytes<32>> x25519_derive(const detail::PkeyHandle& own, ByteView peer_public) {
  detail::PkeyHandle peer = peer_key(KeyExchangeGroup::X25519, peer_public);
  if (!peer) throw std::bad_alloc();
  SecretBytes<32> secret;
  // SecretBytes converts to a writable view, and the expected 32 matches key_exchange_secret_size
  // for X25519. On a refusal derive_with has already wiped secret, and its destructor wipes it
  // again.
  auto r = derive_with(own.get(), peer.get(), secret, 32);
  if (!r) return std::unexpected(r.error());
  return secret;
}

CryptoResult<SecretBytes<32>> x25519(std::span<const std::uint8_t, 32> private_key, ByteView peer_public) {
  // Checking here means a wrong size is reported as InvalidArgument before any libcrypto key is
  // built.
  if (peer_public.size() != 32) return crypto_fail(CryptoErrorKind::InvalidArgument, "x25519 public key must be 32 bytes");
  return x25519_derive(x25519_private(private_key), peer_public);
}

CryptoResult<SecretBytes<32>> x25519(const X25519KeyPair& own, ByteView peer_public) {
  if (peer_public.size() != 32) return crypto_fail(CryptoErrorKind::InvalidArgument, "x25519 public key must be 32 bytes");
  // x25519_pair imports the stored public key as it stands instead of recomputing it from the
  // private key.
  return x25519_derive(x25519_pair(own), peer_public);
}

}  // namespace quorb::crypto
