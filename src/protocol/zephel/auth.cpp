/*
 * Derives the zephel carrier's keys and per-epoch tokens, and turns token bytes into the carrier's
 * outward shape. The base key is HKDF over the PSK, salted with the ticket id (or a fixed label)
 * and the key id. An epoch key is an HMAC of the base key over the big-endian epoch. Tokens are
 * labelled HMACs of a key and an epoch. The magic, fake extensions, jittered settings, request
 * path and content type are all read from fixed token byte positions, so equal tokens always give
 * the same shape.
 */
#include "protocol/zephel/auth.h"

#include <algorithm>

#include "base/text.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"

namespace quorb::protocol::zephel {

namespace {

// In Table mode, the token's first byte picks one of these four magics.
constexpr std::array<ZephelMagic, 4> kMagicTable{{
    {'Z', 'P', 'H', '1'},
    {'Q', 'R', 'B', '0'},
    {'H', '2', 'O', 'K'},
    {'T', 'L', 'S', '1'},
}};

constexpr std::array<std::string_view, 5> kContentTypes{
    "application/grpc", "application/octet-stream", "application/x-protobuf", "application/wasm",
    "application/cbor"};

// The label and the 8-byte big-endian epoch are fed as consecutive message parts; the digest is
// cut to the token size and then wiped.
ZephelToken labelled_token(ByteView key, std::string_view label, std::uint64_t epoch) {
  std::uint8_t e[8];
  store_be64(e, epoch);
  crypto::Digest d = crypto::hmac(crypto::HashAlg::Sha256, key, {as_bytes(label), ByteView(e)});
  ZephelToken t;
  std::copy_n(d.data(), t.size(), t.data());
  crypto::cleanse(d.data(), d.size());
  return t;
}

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  // Matching is ASCII case-insensitive.
  return std::ranges::any_of(names, [&](std::string_view n) { return ascii_iequal(name, n); });
}

}  // namespace

ZephelResult<ZephelKey> derive_base_key(ByteView psk, ByteView ticket_id, std::uint32_t key_id) {
  // An empty PSK is the only input that fails. An empty ticket id is replaced by
  // kNoTicketSaltLabel; for example, ticket "ab" with key id 1 gives the salt 'a' 'b' 00 00 00 01.
  if (psk.empty()) return zephel_fail(ZephelError(ZephelError::Kind::MissingKeyMaterial));
  Bytes salt;
  salt.reserve(std::max(ticket_id.size(), kNoTicketSaltLabel.size()) + 4);
  put_bytes(salt, ticket_id.empty() ? as_bytes(kNoTicketSaltLabel) : ticket_id);
  put_be32(salt, key_id);
  ZephelKey key;
  // 32 bytes of HKDF-SHA256 output cannot fail.
  (void)crypto::hkdf(crypto::HashAlg::Sha256, salt, psk, as_bytes(kKeyInfoLabel), key);
  return key;
}

ZephelResult<ZephelKey> derive_epoch_key(ByteView psk, ByteView ticket_id, std::uint32_t key_id,
                                         std::uint64_t epoch) {
  auto base = derive_base_key(psk, ticket_id, key_id);
  // Any error from the base key is passed through unchanged.
  if (!base) return zephel_fail(base.error());
  std::uint8_t e[8];
  store_be64(e, epoch);
  crypto::Digest d = crypto::hmac(crypto::HashAlg::Sha256, *base, ByteView(e));
  // Keeps the first 32 bytes of the digest, and the digest is then wiped.
  ZephelKey key(d.view().first<32>());
  crypto::cleanse(d.data(), d.size());
  return key;
}

ZephelToken handshake_token(ByteView key, std::uint64_t epoch) { return labelled_token(key, kHandshakeLabel, epoch); }

ZephelToken path_token(ByteView key, std::uint64_t path_epoch) { return labelled_token(key, kPathLabel, path_epoch); }

ZephelPathMode parse_zephel_path_mode(std::string_view name) {
  // Any unrecognized name, the empty one included, falls back to Api.
  if (name_in(name, {"cdn", "assets", "font"})) return ZephelPathMode::Assets;
  if (name_in(name, {"grpc", "grpc-health"})) return ZephelPathMode::GrpcHealth;
  return ZephelPathMode::Api;
}

ZephelMagicMode parse_zephel_magic_mode(std::string_view name) {
  if (name_in(name, {"table", "variants"})) return ZephelMagicMode::Table;
  if (name_in(name, {"derived", "random", "full"})) return ZephelMagicMode::Derived;
  // Any unrecognized name falls back to Fixed, which uses kZephelMagic.
  return ZephelMagicMode::Fixed;
}

std::string_view zephel_path_mode_name(ZephelPathMode mode) {
  switch (mode) {
    case ZephelPathMode::Api: return "Api";
    case ZephelPathMode::Assets: return "Assets";
    case ZephelPathMode::GrpcHealth: return "GrpcHealth";
  }
  return "Api";
}

ZephelAntiFingerprint ZephelAntiFingerprint::for_path_mode(ZephelPathMode mode) {
  ZephelAntiFingerprint p;
  p.path_mode = mode;
  switch (mode) {
    case ZephelPathMode::Api: p.path_prefix = "/api/v2"; break;
    case ZephelPathMode::Assets:
      p.path_prefix = "/assets";
      p.path_suffix = ".woff2";
      break;
    case ZephelPathMode::GrpcHealth: p.path_prefix = "/grpc.health.v1.Health"; break;
  }
  return p;
}

std::uint64_t ZephelAntiFingerprint::path_epoch(std::uint64_t unix_seconds) const {
  // A rotation of 0 is treated as 1 so the division is defined; for example, a 3600-second
  // rotation maps 7200 seconds to epoch 2.
  return unix_seconds / std::max<std::uint64_t>(path_rotation_secs, 1);
}

ZephelMagic select_magic(const ZephelToken& token, ZephelMagicMode mode) {
  switch (mode) {
    case ZephelMagicMode::Fixed: break;
    case ZephelMagicMode::Table: return kMagicTable[token[0] % 4];
    // Derived mode uses token bytes 12 to 15 as the magic.
    case ZephelMagicMode::Derived: return {token[12], token[13], token[14], token[15]};
  }
  return kZephelMagic;
}

std::vector<ZephelExtension> fake_header_extensions(const ZephelToken& token) {
  // Token byte 2 gives 0 to 3 extensions. Extension i takes its type offset from byte 3+i and its
  // length, 8 to 39, from byte 8+i; the 39-byte buffer fits the maximum.
  const std::size_t count = token[2] % 4;
  std::vector<ZephelExtension> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 39> value;
    const std::size_t len = token[8 + i] % 32 + 8;
    for (std::size_t j = 0; j < len; ++j)
      value[j] = static_cast<std::uint8_t>(token[(j + 12) % 32] ^ ((i + j) % 256));
    out.push_back({static_cast<std::uint16_t>(kExtFakeHeaderFirst + token[3 + i]),
                   SharedBytes::copy_of(ByteView(value).first(len))});
  }
  return out;
}

ZephelExtension padding_extension(std::uint16_t v) {
  const std::array<std::uint8_t, 191> zeros{};
  // Sends 64 to 191 zero bytes; for example, v = 200 gives 64 + 72 = 136.
  return {kExtPadding, SharedBytes::copy_of(ByteView(zeros).first(64 + v % 128))};
}

ZephelOpenSettings client_open_settings(std::uint32_t window) { return {window, 65535, 30000, 60000}; }

ZephelOpenSettings jittered_client_open_settings(std::uint32_t window, const ZephelToken& token) {
  // Signed, so that a window below 4096 cannot wrap.
  const std::int64_t s1 = std::max<std::int64_t>(4096, std::int64_t{window} - 4096 + token[9]);
  // Both timeouts rise by the same amount, 0 to 9000 in steps of 1000.
  const std::uint32_t add = (token[10] % 10) * 1000u;
  return {static_cast<std::uint32_t>(s1), 65535, 30000 + add, 60000 + add};
}

std::string carrier_request_path(const ZephelAntiFingerprint& profile, const ZephelToken& path_token) {
  // The path holds the first 8 token bytes as 16 hex characters, between the prefix and the
  // suffix.
  return profile.path_prefix + "/" + hex_encode(ByteView(path_token).first(8)) + profile.path_suffix;
}

// Byte 8 of the path token picks one of the five content types.
std::string_view carrier_content_type(const ZephelToken& path_token) { return kContentTypes[path_token[8] % 5]; }

}  // namespace quorb::protocol::zephel
