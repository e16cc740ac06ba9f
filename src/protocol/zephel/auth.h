#pragma once
// Zephel keys and the anti-fingerprint profile: base and epoch keys from the
// pre-shared key, handshake and path tokens, the first frame's magic, fake
// header and padding extensions, ClientOpen settings jitter, and the carrier
// request path and content type.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "crypto/secure.h"
#include "protocol/zephel/codec.h"
#include "protocol/zephel/error.h"

namespace quorb::protocol::zephel {

// The protocol's four labels; the server uses the same.
inline constexpr std::string_view kNoTicketSaltLabel = "zephel-no-ticket-1";
inline constexpr std::string_view kKeyInfoLabel = "zephel-key-v1";
inline constexpr std::string_view kHandshakeLabel = "zephel-hs";
inline constexpr std::string_view kPathLabel = "path";

inline constexpr std::uint64_t kEpochSeconds = 30;

using ZephelKey = crypto::SecretBytes<32>;
using ZephelToken = std::array<std::uint8_t, 32>;

// Unix seconds divided by 30.
inline std::uint64_t zephel_epoch(std::uint64_t unix_seconds) { return unix_seconds / kEpochSeconds; }
inline std::uint64_t zephel_epoch(const Clock& clock) { return zephel_epoch(clock.unix_seconds()); }

// HKDF-SHA256: salt = the ticket id (or the no-ticket label when it is
// empty) followed by the key id (u32 big-endian), input key material = the
// pre-shared key, info = the key label. MissingKeyMaterial for an empty key.
ZephelResult<ZephelKey> derive_base_key(ByteView psk, ByteView ticket_id, std::uint32_t key_id);
// HMAC-SHA256 under the base key of the epoch (u64 big-endian).
ZephelResult<ZephelKey> derive_epoch_key(ByteView psk, ByteView ticket_id, std::uint32_t key_id,
                                         std::uint64_t epoch);
// HMAC-SHA256 under key of the handshake label and the epoch.
ZephelToken handshake_token(ByteView key, std::uint64_t epoch);
// HMAC-SHA256 under key of the path label and the path epoch.
ZephelToken path_token(ByteView key, std::uint64_t path_epoch);

enum class ZephelPathMode : std::uint8_t { Api = 0, Assets = 1, GrpcHealth = 2 };
enum class ZephelMagicMode : std::uint8_t { Fixed = 0, Table = 1, Derived = 2 };

// Never fail: "cdn", "assets", "font" are Assets; "grpc", "grpc-health"
// GrpcHealth; anything else Api (ASCII case ignored).
ZephelPathMode parse_zephel_path_mode(std::string_view name);
// "table", "variants" are Table; "derived", "random", "full" Derived;
// anything else Fixed.
ZephelMagicMode parse_zephel_magic_mode(std::string_view name);
std::string_view zephel_path_mode_name(ZephelPathMode mode);

struct ZephelAntiFingerprint {
  std::string path_prefix;
  std::string path_suffix;
  std::uint64_t path_rotation_secs = 300;
  std::uint64_t aux_value = 1;
  std::uint32_t response_jitter_ms = 0;
  bool handshake_polymorphism = false;
  bool settings_jitter = false;
  bool fake_header_injection = false;
  ZephelPathMode path_mode = ZephelPathMode::Api;
  ZephelMagicMode magic_mode = ZephelMagicMode::Fixed;

  // The mode's prefix and suffix, every other field at its default.
  static ZephelAntiFingerprint for_path_mode(ZephelPathMode mode);
  // Unix seconds divided by the rotation (a rotation of 0 counts as 1).
  std::uint64_t path_epoch(std::uint64_t unix_seconds) const;

  bool operator==(const ZephelAntiFingerprint&) const = default;
};

// The magic of a carrier's first frame: Fixed "ZPH1"; Table one of "ZPH1",
// "QRB0", "H2OK", "TLS1" by T[0] mod 4; Derived T[12..16].
ZephelMagic select_magic(const ZephelToken& token, ZephelMagicMode mode);
// T[2] mod 4 extensions; extension i has type 256 + T[3 + i] and
// (T[8 + i] mod 32) + 8 bytes, byte j being T[(j + 12) mod 32] ^ (i + j).
std::vector<ZephelExtension> fake_header_extensions(const ZephelToken& token);
// Type 4 with 64 + (v mod 128) zero bytes.
ZephelExtension padding_extension(std::uint16_t v);
// The value the carrier passes to padding_extension: T[1] + 256 * T[2].
inline std::uint16_t padding_value(const ZephelToken& token) {
  return static_cast<std::uint16_t>(token[1] | (token[2] << 8));
}

// ClientOpen settings for carrier window w: {w, 65535, 30000, 60000}, and
// the same varied by the handshake token: s1 = max(4096, w - 4096 + T[9]),
// s3 and s4 raised by (T[10] mod 10) * 1000.
ZephelOpenSettings client_open_settings(std::uint32_t window);
ZephelOpenSettings jittered_client_open_settings(std::uint32_t window, const ZephelToken& token);

// The profile of a node's zephel_af_* settings (any record with those
// optional members): none unless zephel_af_enabled is true; else the path
// mode's profile ("api" when none is given) with each given member applied.
template <class Settings>
std::optional<ZephelAntiFingerprint> zephel_anti_fingerprint_from_settings(const Settings& s) {
  if (s.zephel_af_enabled != true) return std::nullopt;
  auto p = ZephelAntiFingerprint::for_path_mode(parse_zephel_path_mode(s.zephel_af_path_mode.value_or("api")));
  if (s.zephel_af_path_prefix) p.path_prefix = *s.zephel_af_path_prefix;
  if (s.zephel_af_path_suffix) p.path_suffix = *s.zephel_af_path_suffix;
  if (s.zephel_af_magic_mode) p.magic_mode = parse_zephel_magic_mode(*s.zephel_af_magic_mode);
  if (s.zephel_af_handshake_polymorphism) p.handshake_polymorphism = *s.zephel_af_handshake_polymorphism;
  if (s.zephel_af_settings_jitter) p.settings_jitter = *s.zephel_af_settings_jitter;
  if (s.zephel_af_fake_header_injection) p.fake_header_injection = *s.zephel_af_fake_header_injection;
  if (s.zephel_af_response_jitter_ms) p.response_jitter_ms = *s.zephel_af_response_jitter_ms;
  return p;
}

// "{prefix}/{first 8 bytes of P in hex}{suffix}".
std::string carrier_request_path(const ZephelAntiFingerprint& profile, const ZephelToken& path_token);
// One of five content types by P[8] mod 5.
std::string_view carrier_content_type(const ZephelToken& path_token);

}  // namespace quorb::protocol::zephel
