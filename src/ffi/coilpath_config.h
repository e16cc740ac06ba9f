#pragma once
// CoilPathUserConfig: the JSON document of the CoilPath client exports, its
// reader and normal form, its checks, and the flat settings a CoilPath node
// carries.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "json/record.h"

namespace quorb::ffi {

enum class CoilPathCarrierKind : std::uint8_t { H2, H3 };
enum class CoilPathFingerprint : std::uint8_t { None, Chrome, Firefox, Safari, Random };
enum class CoilPathSniMode : std::uint8_t { Direct, TransparentForward };
enum class CoilPathPaddingMode : std::uint8_t { Random, MtuAlign, FixedOverhead };
enum class CoilPathH3FallbackPolicy : std::uint8_t { Always, Timeout, Never };

struct CoilPathH3FallbackConfig {
  bool enabled = false;
  CoilPathH3FallbackPolicy policy = CoilPathH3FallbackPolicy::Always;
  std::uint32_t timeout_ms = 5000;
  std::uint32_t retry_budget = 3;
  bool smoke_enabled = false;
  std::uint32_t smoke_interval_sec = 60;
  std::uint32_t smoke_timeout_ms = 3000;
};

struct CoilPathAdaptiveTlsConfig {
  bool enabled = false;
  CoilPathFingerprint fingerprint = CoilPathFingerprint::None;  // null reads as none
  CoilPathSniMode sni_mode = CoilPathSniMode::Direct;
  CoilPathPaddingMode padding_mode = CoilPathPaddingMode::Random;
  bool traffic_shaping_enabled = false;
};

struct CoilPathUserConfig {
  std::string server_host;
  std::uint16_t server_port = 0;
  std::string ca_cert_path;
  std::string encrypted_target_meta;
  std::optional<std::string> profile_path;
  std::optional<std::string> profile_json;
  CoilPathCarrierKind carrier = CoilPathCarrierKind::H2;
  std::optional<std::string> path;
  std::optional<std::string> content_type;
  std::optional<std::string> server_name;
  std::optional<std::string> spki_pin;
  std::optional<std::string> local_listen_addr;
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> max_age_sec;
  std::optional<std::uint32_t> idle_timeout_sec;
  std::optional<CoilPathH3FallbackConfig> h3_fallback;
  std::optional<CoilPathAdaptiveTlsConfig> adaptive_tls;

  // One JSON document (object or array form); errors carry line and column.
  static json::Result<CoilPathUserConfig> deserialize(std::string_view text);
  // The first failing check's message ("server_host is required", ...).
  Result<void, std::string> validate() const;
  // All seventeen members in declaration order, compact.
  std::string normal_form() const;
  // The flat settings map of a CoilPath node (names sorted).
  std::map<std::string, std::string> flat_settings() const;
};

// Reads and validates a configuration text: "invalid config JSON: {}" or
// "config validation failed: {}".
Result<CoilPathUserConfig, std::string> read_coilpath_user_config(std::string_view text);

}  // namespace quorb::ffi
