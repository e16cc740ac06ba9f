/*
 * Builds and opens Shadowsocks UDP packets for the three cipher families, and no state is kept
 * from one call to the next. Encoding first lays out the plain body: for the 2022 family a type, a
 * timestamp and a zero padding length, then the target address and the payload. It then wraps that
 * body per family. Plain returns it as is, AEAD prefixes a random salt and seals under a subkey
 * derived from that salt, and the 2022 family takes either an AES path or an XChaCha20-Poly1305
 * path. Decoding undoes the same wrappers and ends in the shared address-and-payload reader.
 */
#include "protocol/shadowsocks/udp.h"

#include <array>

#include "crypto/aes.h"
#include "crypto/secure.h"
#include "protocol/shadowsocks/address.h"
#include "protocol/shadowsocks/detail/block_ciphers.h"

namespace quorb::protocol::shadowsocks {
namespace {

// Nonce of the AEAD family, whose key is derived anew from each packet's own salt.
constexpr std::array<std::uint8_t, 12> kZeroNonce{};
// Session id and packet id.
constexpr std::size_t kSeparateHeaderLen = 16;
// type, timestamp, client session id, padding length
constexpr std::size_t kServerHeaderLen = 19;

using Keys = ShadowsocksKeys;

// Seals plain with a fresh context and writes ciphertext and tag after prefix, so the result reads
// prefix, ciphertext, tag: a 32-byte salt and a 100-byte body give 148 bytes. A key of the wrong
// size or a context that fails to build reports key_error, and the associated data is empty, as in
// open_with.
SsResult<Bytes> seal_with(crypto::AeadAlg alg, ByteView key, ByteView nonce, ByteView plain, std::string_view key_error,
                          std::string_view seal_error, Bytes prefix) {
  if (key.size() != crypto::aead_key_size(alg)) return ss_fail(ShadowsocksError::crypto(key_error));
  auto aead = crypto::Aead::create(alg, key);
  if (!aead) return ss_fail(ShadowsocksError::crypto(key_error));
  const std::size_t at = prefix.size();
  prefix.resize(at + plain.size() + kTagLen);
  if (!aead->seal(nonce, {}, plain, MutableByteView(prefix).subspan(at)))
    return ss_fail(ShadowsocksError::crypto(seal_error));
  return prefix;
}

// Reverse of seal_with. The caller must pass at least kTagLen sealed bytes, because the plaintext
// is sized sealed.size() - kTagLen; each caller checks this length before calling.
SsResult<Bytes> open_with(crypto::AeadAlg alg, ByteView key, ByteView nonce, ByteView sealed, std::string_view key_error,
                          std::string_view open_error) {
  if (key.size() != crypto::aead_key_size(alg)) return ss_fail(ShadowsocksError::crypto(key_error));
  auto aead = crypto::Aead::create(alg, key);
  if (!aead) return ss_fail(ShadowsocksError::crypto(key_error));
  Bytes plain(sealed.size() - kTagLen);
  if (!aead->open(nonce, {}, sealed, plain)) return ss_fail(ShadowsocksError::crypto(open_error));
  return plain;
}

// The address's used count marks where the payload begins; every remaining byte is copied as the
// payload, which may be empty.
SsResult<ShadowsocksUdpReply> read_address_and_payload(ByteView plain) {
  auto addr = decode_shadowsocks_address(plain);
  if (!addr) return std::unexpected(std::move(addr.error()));
  ByteView rest = plain.subspan(addr->used);
  return ShadowsocksUdpReply{std::move(addr->address), addr->port, Bytes(rest.begin(), rest.end())};
}

// The 2022 server header, padding, address and payload.
SsResult<ShadowsocksUdpReply> read_2022_reply_body(ByteView plain) {
  // Server header layout: the type at 0, the timestamp at 1, the client session id at 9 and the
  // padding length at 17..18. The padding is skipped, so with a padding length of 5 the address
  // starts at byte 24.
  if (plain.size() < kServerHeaderLen) return ss_fail(ShadowsocksError::truncated("aead-2022 udp server header"));
  const std::size_t padding = load_be16(plain.data() + 17);
  if (plain.size() - kServerHeaderLen < padding) return ss_fail(ShadowsocksError::truncated("aead-2022 udp padding"));
  return read_address_and_payload(plain.subspan(kServerHeaderLen + padding));
}

SsResult<Bytes> encrypt_2022_aes(ShadowsocksCipher cipher, const Keys& keys, ByteView main_header) {
  // Separate header: 8 random bytes of session id, then a big-endian packet id of 1. Each call
  // draws a new session id, so every packet opens its own session.
  std::array<std::uint8_t, kSeparateHeaderLen> separate;
  crypto::random_bytes(MutableByteView(separate).first(8));
  store_be64(separate.data() + 8, 1);
  // The session subkey comes from the user key and the session id. The body's nonce is bytes 4..15
  // of the unencrypted separate header.
  auto session_key = shadowsocks2022_udp_session_subkey(cipher, keys.master, load_be64(separate.data()));
  if (!session_key) return std::unexpected(std::move(session_key.error()));

  // The first 16 bytes are held for the encrypted separate header, which is written only after the
  // identity headers have been appended behind them.
  Bytes packet(kSeparateHeaderLen);
  for (std::size_t i = 0; i < keys.identities.size(); ++i) {
    // Identity header i is the hash of the next key in the chain, or of the user key for the last
    // one, XORed with the plain separate header and encrypted under identity key i. With two
    // identity keys, header 0 hashes identity 1 and header 1 hashes the user key.
    IdentityBlock block = shadowsocks2022_key_hash(i + 1 < keys.identities.size() ? ByteView(keys.identities[i + 1])
                                                                                  : ByteView(keys.master));
    for (std::size_t b = 0; b < block.size(); ++b) block[b] ^= separate[b];
    auto header = shadowsocks2022_encrypt_identity_block(cipher, keys.identities[i], block);
    if (!header) return std::unexpected(std::move(header.error()));
    put_bytes(packet, *header);
  }
  // With identity headers the first identity key covers the separate header,
  // so that the first layer can read it; otherwise the user key.
  const ByteView header_key = keys.identities.empty() ? ByteView(keys.master) : ByteView(keys.identities.front());
  if (!crypto::aes_encrypt_block(header_key, separate, MutableByteView(packet).first<16>()))
    return ss_fail(ShadowsocksError::crypto("bad aead-2022 master key"));
  // The main header is sealed under the session subkey and appended after the separate and
  // identity headers.
  return seal_with(cipher.aead_alg(), *session_key, ByteView(separate).subspan(4), main_header,
                   "bad aead-2022 udp subkey", "encrypt udp aead-2022 failed", std::move(packet));
}

SsResult<ShadowsocksUdpReply> decode_2022_aes(ShadowsocksCipher cipher, const Keys& keys, ByteView packet) {
  // A reply carries no identity headers: a 16-byte separate header encrypted with the user key,
  // then a sealed body of at least one tag.
  if (packet.size() < kSeparateHeaderLen + kTagLen) return ss_fail(ShadowsocksError::truncated("aead-2022 udp aes packet"));
  std::array<std::uint8_t, kSeparateHeaderLen> separate;
  if (!detail::aes_decrypt_block(keys.master, packet.first<16>(), separate))
    return ss_fail(ShadowsocksError::crypto("invalid eih aes-128 key"));
  // The key is derived from the server's session id, the first 8 decrypted bytes.
  auto session_key = shadowsocks2022_udp_session_subkey(cipher, keys.master, load_be64(separate.data()));
  if (!session_key) return std::unexpected(std::move(session_key.error()));
  auto plain = open_with(cipher.aead_alg(), *session_key, ByteView(separate).subspan(4),
                         packet.subspan(kSeparateHeaderLen), "bad aead-2022 udp subkey", "decrypt udp aead-2022 failed");
  if (!plain) return std::unexpected(std::move(plain.error()));
  return read_2022_reply_body(*plain);
}

// XChaCha path: the separate header travels inside the sealed body rather than being
// block-encrypted, and the 32-byte user key seals the body directly, with no session subkey.
SsResult<Bytes> encrypt_2022_chacha(const Keys& keys, ByteView main_header) {
  if (keys.master.size() != 32) return ss_fail(ShadowsocksError::crypto("bad key length"));
  Bytes body(kSeparateHeaderLen);
  crypto::random_bytes(MutableByteView(body).first(8));
  store_be64(body.data() + 8, 1);
  put_bytes(body, main_header);
  // Layout: a random nonce, then the sealed body and its tag.
  Bytes packet(detail::kXChachaNonceSize + body.size() + kTagLen);
  const auto nonce = MutableByteView(packet).first<detail::kXChachaNonceSize>();
  crypto::random_bytes(nonce);
  if (!detail::xchacha20_poly1305_seal(keys.master, nonce, body, MutableByteView(packet).subspan(nonce.size())))
    return ss_fail(ShadowsocksError::crypto("encrypt udp aead-2022 failed"));
  return packet;
}

SsResult<ShadowsocksUdpReply> decode_2022_chacha(const Keys& keys, ByteView packet) {
  constexpr std::size_t kNonce = detail::kXChachaNonceSize;
  if (packet.size() < kNonce + kSeparateHeaderLen + kTagLen)
    return ss_fail(ShadowsocksError::truncated("aead-2022 udp chacha packet"));
  if (keys.master.size() != 32) return ss_fail(ShadowsocksError::crypto("bad aead-2022 udp subkey"));
  // The opened body still begins with the server's separate header, which is skipped only after
  // authentication.
  Bytes body(packet.size() - kNonce - kTagLen);
  if (!detail::xchacha20_poly1305_open(keys.master, packet.first<kNonce>(), packet.subspan(kNonce), body))
    return ss_fail(ShadowsocksError::crypto("decrypt udp aead-2022 failed"));
  return read_2022_reply_body(ByteView(body).subspan(kSeparateHeaderLen));
}

}  // namespace

SsResult<Bytes> shadowsocks_encrypt_udp_packet(const ShadowsocksClientConfig& config, const net::TargetAddress& target,
                                               std::uint16_t port, ByteView payload, const Clock& clock) {
  // Derives the keys on every call; the next overload takes keys that are already derived.
  auto keys = ShadowsocksKeys::derive(config.settings);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return shadowsocks_encrypt_udp_packet(config, *keys, target, port, payload, clock);
}

SsResult<Bytes> shadowsocks_encrypt_udp_packet(const ShadowsocksClientConfig& config, const ShadowsocksKeys& keys,
                                               const net::TargetAddress& target, std::uint16_t port, ByteView payload,
                                               const Clock& clock) {
  const ShadowsocksCipher cipher = config.settings.cipher;
  Bytes body;
  // 2022 client header: the type, the clock's Unix seconds and a padding length of 0, so no
  // padding follows; that makes 11 bytes before the address.
  if (cipher.family() == ShadowsocksFamily::Aead2022) {
    put_u8(body, k2022ClientPacketType);
    put_be64(body, clock.unix_seconds());
    put_be16(body, 0);
  }
  if (auto r = put_shadowsocks_address(body, target, port); !r) return std::unexpected(std::move(r.error()));
  put_bytes(body, payload);

  switch (cipher.family()) {
    case ShadowsocksFamily::Plain: return body;
    case ShadowsocksFamily::Aead: {
      // The salt is key_len() bytes and is prefixed to the sealed body: a 32-byte key and a
      // 50-byte body give 32 + 50 + 16 = 98 bytes.
      Bytes salt(cipher.key_len());
      crypto::random_bytes(salt);
      auto key = shadowsocks_derive_subkey(cipher, keys.master, salt);
      if (!key) return std::unexpected(std::move(key.error()));
      return seal_with(cipher.aead_alg(), *key, kZeroNonce, body, "bad key length", "encrypt udp payload failed",
                       std::move(salt));
    }
    case ShadowsocksFamily::Aead2022:
      // Only Blake3Chacha20Poly1305 takes the XChaCha path; every other 2022 cipher uses the AES
      // separate header.
      if (cipher == ShadowsocksCipher::Blake3Chacha20Poly1305) return encrypt_2022_chacha(keys, body);
      return encrypt_2022_aes(cipher, keys, body);
  }
  // Reached only when the family matches none of the cases above.
  return ss_fail(ShadowsocksError::unsupported_cipher(cipher.name()));
}

SsResult<ShadowsocksUdpReply> decode_shadowsocks_udp_reply(const ShadowsocksClientConfig& config, ByteView packet) {
  auto keys = ShadowsocksKeys::derive(config.settings);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return decode_shadowsocks_udp_reply(config, *keys, packet);
}

SsResult<ShadowsocksUdpReply> decode_shadowsocks_udp_reply(const ShadowsocksClientConfig& config,
                                                           const ShadowsocksKeys& keys, ByteView packet) {
  const ShadowsocksCipher cipher = config.settings.cipher;
  switch (cipher.family()) {
    // Plain: the whole packet is the address followed by the payload.
    case ShadowsocksFamily::Plain: return read_address_and_payload(packet);
    case ShadowsocksFamily::Aead: {
      const std::size_t s = cipher.key_len();
      // The salt of key_len() bytes leads, then the sealed body; anything shorter than salt plus
      // tag cannot be opened.
      if (packet.size() < s + kTagLen) return ss_fail(ShadowsocksError::truncated("udp response"));
      auto key = shadowsocks_derive_subkey(cipher, keys.master, packet.first(s));
      if (!key) return std::unexpected(std::move(key.error()));
      auto plain = open_with(cipher.aead_alg(), *key, kZeroNonce, packet.subspan(s), "bad derived key length",
                             "decrypt udp payload failed");
      if (!plain) return std::unexpected(std::move(plain.error()));
      return read_address_and_payload(*plain);
    }
    case ShadowsocksFamily::Aead2022:
      if (cipher == ShadowsocksCipher::Blake3Chacha20Poly1305) return decode_2022_chacha(keys, packet);
      return decode_2022_aes(cipher, keys, packet);
  }
  return ss_fail(ShadowsocksError::unsupported_cipher(cipher.name()));
}

}  // namespace quorb::protocol::shadowsocks
