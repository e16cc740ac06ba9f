#pragma once
// Shadowsocks ciphers, master keys, session subkeys and identity headers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "protocol/shadowsocks/error.h"

namespace quorb::protocol::shadowsocks {

enum class ShadowsocksFamily : std::uint8_t { Plain, Aead, Aead2022 };

class ShadowsocksCipher {
 public:
  enum Value : std::uint8_t {
    Plain,
    Aes128Gcm,
    Aes192Gcm,
    Aes256Gcm,
    Chacha20IetfPoly1305,
    Blake3Aes128Gcm,
    Blake3Aes256Gcm,
    Blake3Chacha20Poly1305,
  };

  constexpr ShadowsocksCipher(Value v) : value_(v) {}  // NOLINT: used like an enum
  constexpr operator Value() const { return value_; }

  // A configuration's cipher text: trimmed, ASCII case ignored, canonical
  // names and aliases. The error is the message for the configuration.
  static Result<ShadowsocksCipher, std::string> parse(std::string_view text);

  std::string_view name() const;
  // Key length, also the salt length.
  std::size_t key_len() const;
  ShadowsocksFamily family() const;
  // The AEAD of the chunks and packets (not for Plain).
  crypto::AeadAlg aead_alg() const;

 private:
  Value value_;
};

struct ShadowsocksSettings {
  std::string tag;
  std::string password;
  ShadowsocksCipher cipher = ShadowsocksCipher::Plain;
};

struct Shadowsocks2022Psks {
  Bytes user_key;
  std::vector<Bytes> identity_keys;  // in the order written, the first sent first
};

using IdentityBlock = std::array<std::uint8_t, 16>;

SsResult<Bytes> shadowsocks_master_key(const ShadowsocksSettings& settings);
SsResult<Shadowsocks2022Psks> shadowsocks2022_parse_psks(ShadowsocksCipher cipher, std::string_view password);
// Empty for every cipher outside the 2022 family.
SsResult<std::vector<Bytes>> shadowsocks2022_identity_keys(const ShadowsocksSettings& settings);

// What a client derives from its settings before any salt: the master key
// (the user key for 2022) and the 2022 identity keys. Made once per node.
struct ShadowsocksKeys {
  Bytes master;
  std::vector<Bytes> identities;
  // The master key's error first, as each connection met them.
  static SsResult<ShadowsocksKeys> derive(const ShadowsocksSettings& settings);
};

// Per-connection (salt) or per-session subkey of key, key_len() bytes.
SsResult<Bytes> shadowsocks_derive_subkey(ShadowsocksCipher cipher, ByteView key, ByteView material);
SsResult<Bytes> shadowsocks_session_subkey(const ShadowsocksSettings& settings, ByteView salt);
SsResult<Bytes> shadowsocks2022_udp_session_subkey(ShadowsocksCipher cipher, ByteView user_key,
                                                   std::uint64_t session_id);

// One AES block (ECB) under key: AES-128 with its first 16 bytes or AES-256
// with its first 32, by cipher.
SsResult<IdentityBlock> shadowsocks2022_encrypt_identity_block(ShadowsocksCipher cipher, ByteView key,
                                                               std::span<const std::uint8_t, 16> block);
// 16 bytes per identity key, for a TCP request with this salt.
SsResult<Bytes> shadowsocks2022_tcp_identity_headers(ShadowsocksCipher cipher, const Shadowsocks2022Psks& psks,
                                                     ByteView salt);
SsResult<Bytes> shadowsocks2022_tcp_identity_headers(ShadowsocksCipher cipher, std::span<const Bytes> identity_keys,
                                                     ByteView user_key, ByteView salt);

// The first 16 bytes of the BLAKE3 hash of a key.
IdentityBlock shadowsocks2022_key_hash(ByteView key);

}  // namespace quorb::protocol::shadowsocks
