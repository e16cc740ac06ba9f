/*
 * Provides the block-level primitives that the Shadowsocks code uses beside the crypto kit.
 * OpenSSL's EVP interface supplies single-block AES decryption. A local HChaCha20 supplies the
 * XChaCha20-Poly1305 seal and open. Seal and open both go through one helper: it derives a 32-byte
 * subkey from the key and the first 16 nonce bytes, runs the kit's ChaCha20-Poly1305 under a
 * 12-byte nonce, and wipes the subkey.
 */
#include "protocol/shadowsocks/detail/block_ciphers.h"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "crypto/aead.h"
#include "crypto/secure.h"

namespace quorb::protocol::shadowsocks::detail {

bool aes_decrypt_block(ByteView key, std::span<const std::uint8_t, 16> in, std::span<std::uint8_t, 16> out) {
  // The key length alone picks the AES variant. Any length other than 16, 24 or 32 gives a null
  // cipher, so the call returns false.
  const EVP_CIPHER* alg = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                          : key.size() == 32 ? EVP_aes_256_ecb()
                                             : nullptr;
  if (!alg) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // With padding off, DecryptUpdate of exactly one block must yield all 16 bytes, so n == 16 is
  // checked and DecryptFinal is never needed. A failed context allocation also returns false.
  return ctx && EVP_DecryptInit_ex(ctx.get(), alg, nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), 16) == 1 && n == 16;
}

namespace {

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
// Every call site passes 16, 12, 8 or 7, so neither shift is ever by 32.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
void quarter(std::uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
}

// ChaCha20-Poly1305 under the HChaCha20 subkey of (key, first 16 nonce bytes)
// with the last 8 nonce bytes behind 4 zero bytes.
bool xchacha_run(bool seal, ByteView key, std::span<const std::uint8_t, 24> nonce, ByteView in, MutableByteView out) {
  if (key.size() != 32) return false;
  std::array<std::uint8_t, 32> subkey;
  // HChaCha20 takes the key and the first 16 nonce bytes. The last 8 nonce bytes go into bytes
  // 4..11 of the inner nonce, and bytes 0..3 stay zero.
  hchacha20(key.first<32>(), nonce.first<16>(), subkey);
  std::array<std::uint8_t, 12> inner_nonce{};
  std::copy(nonce.begin() + 16, nonce.end(), inner_nonce.begin() + 4);
  auto aead = crypto::Aead::create(crypto::AeadAlg::Chacha20Poly1305, subkey);
  // The subkey is wiped right after the AEAD is created, before the create result is checked, so
  // it is cleared on both paths.
  crypto::cleanse(subkey);
  if (!aead) return false;
  return seal ? aead->seal(inner_nonce, {}, in, out).has_value() : aead->open(inner_nonce, {}, in, out).has_value();
}

}  // namespace

void hchacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> nonce,
               std::span<std::uint8_t, 32> out) {
  // The four ChaCha constant words, then 8 key words and 4 nonce words, all read little-endian.
  std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = load_le32(nonce.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    quarter(s, 0, 4, 8, 12);
    quarter(s, 1, 5, 9, 13);
    quarter(s, 2, 6, 10, 14);
    quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15);
    quarter(s, 1, 6, 11, 12);
    quarter(s, 2, 7, 8, 13);
    quarter(s, 3, 4, 9, 14);
  }
  // HChaCha20 outputs state words 0..3 and 12..15 with no feed-forward addition, serialized
  // little-endian into 32 bytes.
  constexpr int kWords[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(s[kWords[i]] >> (8 * b));
  crypto::cleanse(s, sizeof s);
}

bool xchacha20_poly1305_seal(ByteView key, std::span<const std::uint8_t, 24> nonce, ByteView plaintext,
                             MutableByteView out) {
  return xchacha_run(true, key, nonce, plaintext, out);
}

bool xchacha20_poly1305_open(ByteView key, std::span<const std::uint8_t, 24> nonce, ByteView sealed,
                             MutableByteView out) {
  return xchacha_run(false, key, nonce, sealed, out);
}

}  // namespace quorb::protocol::shadowsocks::detail
