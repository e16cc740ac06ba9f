/*
 * Wraps libcrypto contexts for single-block AES-ECB encryption and AES-CTR keystreams. create
 * picks the cipher name from the key length, make_ctx builds an encrypt context with padding
 * turned off, and every data path goes through update, which aborts the process if libcrypto
 * reports an error.
 */
#include "crypto/aes.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "crypto/detail/ossl.h"

namespace quorb::crypto {
namespace {

// Keys of 16, 24 or 32 bytes select the variant; any other length gives nullptr, which create
// reports as InvalidKey.
const char* aes_name(std::size_t key_size, bool ctr) {
  switch (key_size) {
    case 16: return ctr ? "AES-128-CTR" : "AES-128-ECB";
    case 24: return ctr ? "AES-192-CTR" : "AES-192-ECB";
    case 32: return ctr ? "AES-256-CTR" : "AES-256-ECB";
    default: return nullptr;
  }
}

// Returns an owned raw context, or nullptr after freeing it when setup fails.
EVP_CIPHER_CTX* make_ctx(const char* name, ByteView key, const std::uint8_t* iv) {
  EVP_CIPHER_CTX* ctx = detail::checked(EVP_CIPHER_CTX_new());
  if (EVP_EncryptInit_ex2(ctx, detail::cipher(name), key.data(), iv, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// Runs an encryption update; for ECB and CTR without padding it cannot fail
// on valid lengths.
void update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    // Lengths are cut into pieces of at most INT_MAX/2 because EVP_EncryptUpdate takes an int
    // count.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX / 2));
    int len = 0;
    // A failure here aborts the process rather than returning an error.
    if (EVP_EncryptUpdate(ctx, out, &len, in, chunk) != 1) std::abort();
    in += chunk;
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace

AesBlockEncryptor::AesBlockEncryptor(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
AesBlockEncryptor::AesBlockEncryptor(AesBlockEncryptor&&) noexcept = default;
AesBlockEncryptor& AesBlockEncryptor::operator=(AesBlockEncryptor&&) noexcept = default;
AesBlockEncryptor::~AesBlockEncryptor() = default;

CryptoResult<AesBlockEncryptor> AesBlockEncryptor::create(ByteView key) {
  const char* name = aes_name(key.size(), false);
  if (name == nullptr) return crypto_fail(CryptoErrorKind::InvalidKey, "aes key must be 16, 24 or 32 bytes");
  EVP_CIPHER_CTX* ctx = make_ctx(name, key, nullptr);
  if (ctx == nullptr) return crypto_fail(CryptoErrorKind::Backend, "aes key setup failed");
  return AesBlockEncryptor(ctx);
}

void AesBlockEncryptor::encrypt_block(std::span<const std::uint8_t, 16> in, std::span<std::uint8_t, 16> out) {
  update(ctx_.get(), in.data(), out.data(), kAesBlockSize);
}

CryptoResult<void> aes_encrypt_block(ByteView key, std::span<const std::uint8_t, 16> in,
                                     std::span<std::uint8_t, 16> out) {
  auto enc = AesBlockEncryptor::create(key);
  if (!enc) return std::unexpected(enc.error());
  enc->encrypt_block(in, out);
  return {};
}

AesCtr::AesCtr(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
AesCtr::AesCtr(AesCtr&&) noexcept = default;
AesCtr& AesCtr::operator=(AesCtr&&) noexcept = default;
AesCtr::~AesCtr() = default;

CryptoResult<AesCtr> AesCtr::create(ByteView key, std::span<const std::uint8_t, 16> iv) {
  const char* name = aes_name(key.size(), true);
  if (name == nullptr) return crypto_fail(CryptoErrorKind::InvalidKey, "aes key must be 16, 24 or 32 bytes");
  EVP_CIPHER_CTX* ctx = make_ctx(name, key, iv.data());
  if (ctx == nullptr) return crypto_fail(CryptoErrorKind::Backend, "aes key setup failed");
  return AesCtr(ctx);
}

void AesCtr::apply(ByteView in, MutableByteView out) {
  // Only min(in, out) bytes are processed; any extra bytes in the longer buffer are left
  // untouched.
  update(ctx_.get(), in.data(), out.data(), std::min(in.size(), out.size()));
}

void AesCtr::keystream(MutableByteView out) {
  // Zeros XORed with the keystream give the keystream itself, and the counter advances just as it
  // does in apply.
  std::fill(out.begin(), out.end(), 0);
  apply(out, out);
}

}  // namespace quorb::crypto
