#include "crypto/aead.h"

#include <climits>

#include "crypto/detail/ossl.h"
#include "crypto/secure.h"

namespace quorb::crypto {
namespace {

const char* cipher_name(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::Aes128Gcm: return "AES-128-GCM";
    case AeadAlg::Aes192Gcm: return "AES-192-GCM";
    case AeadAlg::Aes256Gcm: return "AES-256-GCM";
    case AeadAlg::Chacha20Poly1305: return "ChaCha20-Poly1305";
  }
  return "";
}

}  // namespace

std::size_t aead_key_size(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::Aes128Gcm: return 16;
    case AeadAlg::Aes192Gcm: return 24;
    case AeadAlg::Aes256Gcm:
    case AeadAlg::Chacha20Poly1305: return 32;
  }
  return 0;
}


Aead::Aead(AeadAlg alg, evp_cipher_ctx_st* ctx) : alg_(alg), ctx_(ctx) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

CryptoResult<Aead> Aead::create(AeadAlg alg, ByteView key) {
  if (key.size() != aead_key_size(alg)) return crypto_fail(CryptoErrorKind::InvalidKey, "aead key has the wrong length");
  Aead aead(alg, detail::checked(EVP_CIPHER_CTX_new()));
  if (EVP_CipherInit_ex2(aead.ctx_.get(), detail::cipher(cipher_name(alg)), key.data(), nullptr, 1, nullptr) != 1) {
    return crypto_fail(CryptoErrorKind::Backend, "aead key setup failed");
  }
  return aead;
}

CryptoResult<std::size_t> Aead::run(bool encrypt, ByteView nonce, ByteView aad, ByteView in, MutableByteView out) {
  if (nonce.size() != kAeadNonceSize) return crypto_fail(CryptoErrorKind::InvalidArgument, "aead nonce must be 12 bytes");
  if (in.size() > static_cast<std::size_t>(INT_MAX) - kAeadTagSize || aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return crypto_fail(CryptoErrorKind::InvalidArgument, "aead input too long");
  }
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return crypto_fail(CryptoErrorKind::Backend, "aead nonce setup failed");
  }
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return crypto_fail(CryptoErrorKind::Backend, "aead associated data failed");
  }
  if (!in.empty() && EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) {
    return crypto_fail(CryptoErrorKind::Backend, "aead update failed");
  }
  return in.size();
}

CryptoResult<std::size_t> Aead::seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
  if (out.size() < plaintext.size() + kAeadTagSize) {
    return crypto_fail(CryptoErrorKind::InvalidArgument, "aead output buffer too small");
  }
  auto n = run(true, nonce, aad, plaintext, out);
  if (!n) return n;
  int len = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), out.data() + *n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + *n) != 1) {
    return crypto_fail(CryptoErrorKind::Backend, "aead seal failed");
  }
  return *n + kAeadTagSize;
}

CryptoResult<std::size_t> Aead::open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out) {
  if (sealed.size() < kAeadTagSize) return crypto_fail(CryptoErrorKind::AuthenticationFailed, "aead input shorter than its tag");
  const std::size_t n = sealed.size() - kAeadTagSize;
  if (out.size() < n) return crypto_fail(CryptoErrorKind::InvalidArgument, "aead output buffer too small");
  // Take the tag first, so that no output can change it.
  std::uint8_t tag[kAeadTagSize];
  std::copy_n(sealed.data() + n, kAeadTagSize, tag);
  auto r = run(false, nonce, aad, sealed.first(n), out);
  if (!r) return r;
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1 ||
      EVP_CipherFinal_ex(ctx_.get(), out.data() + n, &len) != 1) {
    cleanse(out.first(n));
    return crypto_fail(CryptoErrorKind::AuthenticationFailed, "aead authentication failed");
  }
  return n;
}

}  // namespace quorb::crypto
