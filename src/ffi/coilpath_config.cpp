/*
 * Describes how CoilPathUserConfig, its two nested records and its enums are read from and written
 * to JSON, then checks a read document and flattens it into a node's settings map.
 * read_coilpath_user_config chains deserialize and validate and prefixes each stage's failure
 * differently; normal_form writes back through the same describe functions, so the member names
 * and enum words listed here are the document's vocabulary. flat_settings copies the required
 * strings as they stand and adds optional entries only when set, leaving out several members
 * entirely.
 */
#include "ffi/coilpath_config.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/utf8.h"
#include "protocol/coilpath/profile.h"

namespace quorb::ffi {

// The words are listed in the enumerators' declaration order; keep both lists in step when adding
// or reordering a value.
constexpr auto describe(json::Tag<CoilPathCarrierKind>) {
  return json::enumeration<CoilPathCarrierKind>("CoilPathCarrier", "h2", "h3");
}
constexpr auto describe(json::Tag<CoilPathFingerprint>) {
  // An unknown word such as "edge" fails here, while null is handled by FingerprintNullIsNone
  // before this reader is reached.
  return json::enumeration<CoilPathFingerprint>("CoilPathFingerprint", "none", "chrome", "firefox", "safari", "random");
}
constexpr auto describe(json::Tag<CoilPathSniMode>) {
  return json::enumeration<CoilPathSniMode>("CoilPathSniMode", "direct", "transparent_forward");
}
constexpr auto describe(json::Tag<CoilPathPaddingMode>) {
  return json::enumeration<CoilPathPaddingMode>("CoilPathPaddingMode", "random", "mtu_align", "fixed_overhead");
}
constexpr auto describe(json::Tag<CoilPathH3FallbackPolicy>) {
  return json::enumeration<CoilPathH3FallbackPolicy>("CoilPathH3FallbackPolicy", "always", "timeout", "never");
}

// The fingerprint defaults to none and reads null as none, as older
// documents wrote it.
struct FingerprintNullIsNone : json::Codec<CoilPathFingerprint> {
  using Base = json::Codec<CoilPathFingerprint>;
  // Tries null first: read_null's own error is passed through, a null yields None, and anything
  // else goes to the ordinary enum reader, so "chrome" still reads as Chrome.
  static json::Result<CoilPathFingerprint> read(json::TextReader& r) {
    auto null = json::read_null(r);
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return CoilPathFingerprint::None;
    return Base::read(r);
  }
  // The same rule for a document already parsed into a value.
  static json::Result<CoilPathFingerprint> read(const json::Value& v) {
    if (v.is_null()) return CoilPathFingerprint::None;
    return Base::read(v);
  }
};

// Optional members are "defaulted": absent or null is none, and the array
// form may end before them.
constexpr auto describe(json::Tag<CoilPathH3FallbackConfig>) {
  using C = CoilPathH3FallbackConfig;
  // Only enabled and policy must be given; the five others may be left off, and the array form may
  // end right after policy.
  return json::record<C>("CoilPathH3FallbackConfig", json::required("enabled", &C::enabled),
                         json::required("policy", &C::policy), json::defaulted("timeout_ms", &C::timeout_ms),
                         json::defaulted("retry_budget", &C::retry_budget),
                         json::defaulted("smoke_enabled", &C::smoke_enabled),
                         json::defaulted("smoke_interval_sec", &C::smoke_interval_sec),
                         json::defaulted("smoke_timeout_ms", &C::smoke_timeout_ms));
}

constexpr auto describe(json::Tag<CoilPathAdaptiveTlsConfig>) {
  using C = CoilPathAdaptiveTlsConfig;
  // The fingerprint goes through FingerprintNullIsNone, so "fingerprint":null reads as None
  // instead of failing the enum reader.
  return json::record<C>("CoilPathAdaptiveTlsConfig", json::required("enabled", &C::enabled),
                         json::defaulted("fingerprint", &C::fingerprint).as<FingerprintNullIsNone>(), json::defaulted("sni_mode", &C::sni_mode),
                         json::defaulted("padding_mode", &C::padding_mode),
                         json::defaulted("traffic_shaping_enabled", &C::traffic_shaping_enabled));
}

constexpr auto describe(json::Tag<CoilPathUserConfig>) {
  using C = CoilPathUserConfig;
  // Members are listed in declaration order, which fixes their positions in the array form; the
  // four required strings and the port only need to be present here, and validate rejects them
  // when blank or zero.
  return json::record<C>(
      "CoilPathUserConfig", json::required("server_host", &C::server_host),
      json::required("server_port", &C::server_port), json::required("ca_cert_path", &C::ca_cert_path),
      json::required("encrypted_target_meta", &C::encrypted_target_meta),
      json::defaulted("profile_path", &C::profile_path), json::defaulted("profile_json", &C::profile_json),
      json::defaulted("carrier", &C::carrier), json::defaulted("path", &C::path),
      json::defaulted("content_type", &C::content_type), json::defaulted("server_name", &C::server_name),
      json::defaulted("spki_pin", &C::spki_pin), json::defaulted("local_listen_addr", &C::local_listen_addr),
      json::defaulted("max_connections", &C::max_connections), json::defaulted("max_age_sec", &C::max_age_sec),
      json::defaulted("idle_timeout_sec", &C::idle_timeout_sec), json::defaulted("h3_fallback", &C::h3_fallback),
      json::defaulted("adaptive_tls", &C::adaptive_tls));
}

namespace {

// A value of only white space counts as absent; profile_path "   " is treated the same as a
// missing one in validate and flat_settings.
bool present(const std::optional<std::string>& v) { return v && !trim_white_space(*v).empty(); }
bool blank(const std::string& v) { return trim_white_space(v).empty(); }

}  // namespace

json::Result<CoilPathUserConfig> CoilPathUserConfig::deserialize(std::string_view text) {
  return json::from_text<CoilPathUserConfig>(text);
}

// Checks run in a fixed order and the first failure is returned: the profile source, then the
// embedded profile, then the four required members. With both profile_path "a.json" and
// profile_json "{}" set, the answer is "only one of ..." and the server checks never run.
Result<void, std::string> CoilPathUserConfig::validate() const {
  const bool has_path = present(profile_path);
  const bool has_json = present(profile_json);
  if (!has_path && !has_json) return fail(std::string("exactly one of profile_path or profile_json is required"));
  if (has_path && has_json) return fail(std::string("only one of profile_path or profile_json may be specified"));
  if (has_json) {
    // The embedded profile is parsed only to check it and then dropped; a profile_path is only
    // checked for being non-blank and its file is not opened here.
    auto doc = protocol::coilpath::ProfileDocument::from_json(as_bytes(*profile_json));
    if (!doc) return fail(fmt::format("invalid profile_json: {}", doc.error().to_string()));
  }
  if (blank(server_host)) return fail(std::string("server_host is required"));
  // A port written as 0 is refused; it is also the value the struct starts with.
  if (server_port == 0) return fail(std::string("server_port must be non-zero"));
  if (blank(ca_cert_path)) return fail(std::string("ca_cert_path is required"));
  if (blank(encrypted_target_meta)) return fail(std::string("encrypted_target_meta is required"));
  return {};
}

std::string CoilPathUserConfig::normal_form() const { return json::to_text(*this); }

// Only part of the document is carried: carrier, path, content_type, server_name, spki_pin, the
// age and idle limits, adaptive_tls and the fallback's policy and smoke settings have no entry. A
// present h3_fallback adds its two numbers even with enabled false; a fallback left at its
// defaults gives retry_budget "3" and timeout_ms "5000".
std::map<std::string, std::string> CoilPathUserConfig::flat_settings() const {
  std::map<std::string, std::string> m;
  m["coilpath_ca_cert_path"] = ca_cert_path;
  if (h3_fallback) {
    m["coilpath_h3_fallback_retry_budget"] = std::to_string(h3_fallback->retry_budget);
    m["coilpath_h3_fallback_timeout_ms"] = std::to_string(h3_fallback->timeout_ms);
  }
  // A blank profile string is left out rather than written empty.
  if (present(profile_json)) m["coilpath_profile_json"] = *profile_json;
  if (present(profile_path)) m["coilpath_profile_path"] = *profile_path;
  m["coilpath_server_host"] = server_host;
  m["coilpath_server_port"] = std::to_string(server_port);
  m["coilpath_target_meta"] = encrypted_target_meta;
  if (present(local_listen_addr)) m["coilpath_tcp_ingress_listen_addr"] = *local_listen_addr;
  // Only presence is tested, so a max_connections of 0 is written as "0".
  if (max_connections) m["coilpath_tcp_ingress_max_connections"] = std::to_string(*max_connections);
  return m;
}

// Reading and checking failures get distinct prefixes; a port of 0 yields "config validation
// failed: server_port must be non-zero".
Result<CoilPathUserConfig, std::string> read_coilpath_user_config(std::string_view text) {
  auto config = CoilPathUserConfig::deserialize(text);
  if (!config) return fail(fmt::format("invalid config JSON: {}", config.error().to_string()));
  if (auto valid = config->validate(); !valid) return fail(fmt::format("config validation failed: {}", valid.error()));
  return std::move(*config);
}

}  // namespace quorb::ffi
