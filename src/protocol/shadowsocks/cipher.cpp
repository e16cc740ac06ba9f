/*
 * Maps Shadowsocks cipher names onto a table of key length, family and AEAD algorithm, and derives
 * keys from the configured password. Plain uses no key. Classic AEAD stretches the password with
 * MD5 EVP_BytesToKey and derives per-salt subkeys with HKDF-SHA1. The 2022 family reads
 * colon-separated base64 keys, the last being the user key and the earlier ones identity keys, and
 * derives with BLAKE3. ShadowsocksKeys::derive gathers the master and identity keys, and the TCP
 * identity headers chain each identity key to the next.
 */
#include "protocol/shadowsocks/cipher.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/text.h"
#include "crypto/aes.h"
#include "crypto/blake3.h"
#include "crypto/kdf.h"

namespace quorb::protocol::shadowsocks {
namespace {

// A ShadowsocksCipher stores its row index into kCiphers, and every accessor reads the row at
// value_.
struct CipherInfo {
  std::string_view name;
  std::size_t key_len;
  ShadowsocksFamily family;
  crypto::AeadAlg aead;
};

// Row order must match ShadowsocksCipher::Value, because parse casts the row index to Value. The
// Plain row has key length 0, and master and subkey derivation return empty keys for it.
constexpr CipherInfo kCiphers[] = {
    {"none", 0, ShadowsocksFamily::Plain, crypto::AeadAlg::Aes128Gcm},
    {"aes-128-gcm", 16, ShadowsocksFamily::Aead, crypto::AeadAlg::Aes128Gcm},
    {"aes-192-gcm", 24, ShadowsocksFamily::Aead, crypto::AeadAlg::Aes192Gcm},
    {"aes-256-gcm", 32, ShadowsocksFamily::Aead, crypto::AeadAlg::Aes256Gcm},
    {"chacha20-ietf-poly1305", 32, ShadowsocksFamily::Aead, crypto::AeadAlg::Chacha20Poly1305},
    {"2022-blake3-aes-128-gcm", 16, ShadowsocksFamily::Aead2022, crypto::AeadAlg::Aes128Gcm},
    {"2022-blake3-aes-256-gcm", 32, ShadowsocksFamily::Aead2022, crypto::AeadAlg::Aes256Gcm},
    {"2022-blake3-chacha20-poly1305", 32, ShadowsocksFamily::Aead2022, crypto::AeadAlg::Chacha20Poly1305},
};

struct Alias {
  std::string_view text;
  ShadowsocksCipher::Value cipher;
};

// Extra spellings accepted by parse, tried only after the canonical names.
constexpr Alias kAliases[] = {
    {"plain", ShadowsocksCipher::Plain},
    {"aead_aes_128_gcm", ShadowsocksCipher::Aes128Gcm},
    {"aead_aes_192_gcm", ShadowsocksCipher::Aes192Gcm},
    {"aead_aes_256_gcm", ShadowsocksCipher::Aes256Gcm},
    {"chacha20-poly1305", ShadowsocksCipher::Chacha20IetfPoly1305},
    {"aead_chacha20_poly1305", ShadowsocksCipher::Chacha20IetfPoly1305},
};

constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

// Keys are standard padded base64; an empty optional means the text did not decode.
std::optional<Bytes> decode_key_text(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Standard, Base64Padding::Padded);
}

// BLAKE3 derive-key over key followed by material, with the session context, producing len bytes;
// it serves both TCP salt subkeys and UDP session-id subkeys.
Bytes derive_2022(ByteView key, ByteView material, std::size_t len) {
  Bytes input;
  input.reserve(key.size() + material.size());
  put_bytes(input, key);
  put_bytes(input, material);
  Bytes out(len);
  crypto::blake3_derive_key(as_bytes(kSessionContext), input, out);
  return out;
}

}  // namespace

Result<ShadowsocksCipher, std::string> ShadowsocksCipher::parse(std::string_view text) {
  // Trimmed and lowercased, so " AES-256-GCM " matches "aes-256-gcm"; the error message echoes the
  // untouched input.
  const std::string lower = ascii_lower(trim_white_space(text));
  for (std::size_t i = 0; i < std::size(kCiphers); ++i)
    if (kCiphers[i].name == lower) return ShadowsocksCipher(static_cast<Value>(i));
  for (const Alias& a : kAliases)
    if (a.text == lower) return ShadowsocksCipher(a.cipher);
  return std::unexpected(fmt::format("unsupported shadowsocks cipher: {}", text));
}

std::string_view ShadowsocksCipher::name() const { return kCiphers[value_].name; }
std::size_t ShadowsocksCipher::key_len() const { return kCiphers[value_].key_len; }
ShadowsocksFamily ShadowsocksCipher::family() const { return kCiphers[value_].family; }
crypto::AeadAlg ShadowsocksCipher::aead_alg() const { return kCiphers[value_].aead; }

SsResult<Shadowsocks2022Psks> shadowsocks2022_parse_psks(ShadowsocksCipher cipher, std::string_view password) {
  if (cipher.family() != ShadowsocksFamily::Aead2022) return ss_fail(ShadowsocksError::unsupported_cipher(cipher.name()));
  std::vector<std::string_view> pieces;
  // Splits at every colon: "a:b:c" gives a, b, c, and text with no colon gives one piece, so
  // pieces is never empty.
  for (std::size_t start = 0;;) {
    const std::size_t colon = password.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(password.substr(start));
      break;
    }
    pieces.push_back(password.substr(start, colon - start));
    start = colon + 1;
  }
  Shadowsocks2022Psks psks;
  // All pieces but the last are identity keys: "a:b:c" gives identity keys a and b and user key c.
  psks.identity_keys.resize(pieces.size() - 1);
  // Checked from the one nearest the user key towards the first.
  for (std::size_t i = pieces.size() - 1; i-- > 0;) {
    auto key = decode_key_text(pieces[i]);
    if (!key) return ss_fail(ShadowsocksError::crypto("invalid aead-2022 identity key encoding"));
    if (key->size() != cipher.key_len()) return ss_fail(ShadowsocksError::crypto("invalid aead-2022 identity key length"));
    psks.identity_keys[i] = std::move(*key);
  }
  // The user key's length is not checked here; shadowsocks_master_key compares it with key_len.
  auto user = decode_key_text(pieces.back());
  if (!user) return ss_fail(ShadowsocksError::crypto("invalid aead-2022 key encoding"));
  psks.user_key = std::move(*user);
  return psks;
}

SsResult<Bytes> shadowsocks_master_key(const ShadowsocksSettings& settings) {
  const ShadowsocksCipher cipher = settings.cipher;
  switch (cipher.family()) {
    case ShadowsocksFamily::Plain: return Bytes{};
    case ShadowsocksFamily::Aead: {
      Bytes key(cipher.key_len());
      // The password is stretched to key_len bytes with the MD5-based EVP_BytesToKey.
      crypto::evp_bytes_to_key_md5(as_bytes(settings.password), key);
      return key;
    }
    case ShadowsocksFamily::Aead2022: {
      auto psks = shadowsocks2022_parse_psks(cipher, settings.password);
      if (!psks) return std::unexpected(std::move(psks.error()));
      if (psks->user_key.size() != cipher.key_len()) return ss_fail(ShadowsocksError::crypto("invalid aead-2022 key length"));
      return std::move(psks->user_key);
    }
  }
  // Reached only if the family holds a value outside the enum.
  return Bytes{};
}

SsResult<std::vector<Bytes>> shadowsocks2022_identity_keys(const ShadowsocksSettings& settings) {
  // Ciphers outside the 2022 family have no identity keys, which is not an error.
  if (settings.cipher.family() != ShadowsocksFamily::Aead2022) return std::vector<Bytes>{};
  auto psks = shadowsocks2022_parse_psks(settings.cipher, settings.password);
  if (!psks) return std::unexpected(std::move(psks.error()));
  return std::move(psks->identity_keys);
}

// For 2022 ciphers the password is parsed once in each call; the first failure is returned.
SsResult<ShadowsocksKeys> ShadowsocksKeys::derive(const ShadowsocksSettings& settings) {
  auto master = shadowsocks_master_key(settings);
  if (!master) return std::unexpected(std::move(master.error()));
  auto ids = shadowsocks2022_identity_keys(settings);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return ShadowsocksKeys{std::move(*master), std::move(*ids)};
}

SsResult<Bytes> shadowsocks_derive_subkey(ShadowsocksCipher cipher, ByteView key, ByteView material) {
  switch (cipher.family()) {
    case ShadowsocksFamily::Plain: return Bytes{};
    case ShadowsocksFamily::Aead: {
      Bytes out(cipher.key_len());
      // HKDF-SHA1 with info "ss-subkey", expanded to key_len bytes; a failing expand becomes a
      // crypto error.
      if (!crypto::hkdf(crypto::HashAlg::Sha1, material, key, as_bytes("ss-subkey"), out))
        return ss_fail(ShadowsocksError::crypto("hkdf expand failed"));
      return out;
    }
    case ShadowsocksFamily::Aead2022: return derive_2022(key, material, cipher.key_len());
  }
  return Bytes{};
}

SsResult<Bytes> shadowsocks_session_subkey(const ShadowsocksSettings& settings, ByteView salt) {
  auto master = shadowsocks_master_key(settings);
  if (!master) return std::unexpected(std::move(master.error()));
  return shadowsocks_derive_subkey(settings.cipher, *master, salt);
}

SsResult<Bytes> shadowsocks2022_udp_session_subkey(ShadowsocksCipher cipher, ByteView user_key,
                                                   std::uint64_t session_id) {
  std::uint8_t id[8];
  // The session id becomes 8 big-endian bytes of material, so id 1 is seven zero bytes then 01.
  store_be64(id, session_id);
  return derive_2022(user_key, id, cipher.key_len());
}

SsResult<IdentityBlock> shadowsocks2022_encrypt_identity_block(ShadowsocksCipher cipher, ByteView key,
                                                               std::span<const std::uint8_t, 16> block) {
  std::size_t aes_len = 0;
  // Only the AES 2022 ciphers can encrypt identity blocks, and the ChaCha variant is refused.
  // aes_len picks AES-128 or AES-256, and only the key's first aes_len bytes are used, so a
  // 32-byte subkey serves AES-128.
  if (cipher == ShadowsocksCipher::Blake3Aes128Gcm) aes_len = 16;
  else if (cipher == ShadowsocksCipher::Blake3Aes256Gcm) aes_len = 32;
  else return ss_fail(ShadowsocksError::crypto("eih only supported for aead-2022 aes ciphers"));
  if (key.size() < aes_len) {
    return ss_fail(ShadowsocksError::crypto(aes_len == 16 ? "invalid eih aes-128 key" : "invalid eih aes-256 key"));
  }
  IdentityBlock out;
  if (!crypto::aes_encrypt_block(key.first(aes_len), block, out)) {
    return ss_fail(ShadowsocksError::crypto(aes_len == 16 ? "invalid eih aes-128 key" : "invalid eih aes-256 key"));
  }
  return out;
}

// The hash is the first 16 bytes of the BLAKE3 digest, matching the AES block size.
IdentityBlock shadowsocks2022_key_hash(ByteView key) {
  const auto digest = crypto::blake3(key);
  IdentityBlock out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

SsResult<Bytes> shadowsocks2022_tcp_identity_headers(ShadowsocksCipher cipher, const Shadowsocks2022Psks& psks,
                                                     ByteView salt) {
  return shadowsocks2022_tcp_identity_headers(cipher, psks.identity_keys, psks.user_key, salt);
}

SsResult<Bytes> shadowsocks2022_tcp_identity_headers(ShadowsocksCipher cipher, std::span<const Bytes> ids,
                                                     ByteView user_key, ByteView salt) {
  Bytes out;
  // One 16-byte header per identity key, in order; with no identity keys the output is empty.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Bytes material;
    put_bytes(material, ids[i]);
    put_bytes(material, salt);
    std::uint8_t subkey[32];
    // A 32-byte subkey from identity key i and the salt, under the identity context.
    crypto::blake3_derive_key(as_bytes(kIdentityContext), material, subkey);
    // Each header encrypts the hash of the next key in the chain: identity key i+1, or the user
    // key after the last identity key.
    const IdentityBlock hash = shadowsocks2022_key_hash(i + 1 < ids.size() ? ByteView(ids[i + 1]) : user_key);
    auto header = shadowsocks2022_encrypt_identity_block(cipher, subkey, hash);
    if (!header) return std::unexpected(std::move(header.error()));
    put_bytes(out, *header);
  }
  return out;
}

}  // namespace quorb::protocol::shadowsocks
