#pragma once
// The client configuration document: one outbound node with its TLS,
// REALITY and transport settings, plus the client's initial routing policy.
// Also the small lookups shared by the builders of node settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "policy/rules.h"

namespace quorb::ffi {

struct ClientConfigJson {
  std::string tag;
  std::string server_addr;
  std::uint16_t server_port = 0;
  std::string protocol;
  std::optional<std::string> cipher;
  std::optional<std::string> password;
  std::optional<std::string> uuid;
  std::optional<std::string> flow;
  std::optional<std::string> encryption;
  std::optional<std::string> security;
  std::optional<std::string> tls_server_name;
  std::optional<std::string> server_name;
  std::optional<std::string> tls_alpn;
  std::optional<std::string> alpn;
  std::optional<std::string> tls_fingerprint;
  std::optional<std::string> fingerprint;
  std::optional<std::string> reality_server_addr;
  std::optional<std::uint16_t> reality_server_port;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> reality_short_id;
  std::optional<std::string> reality_keyshare;
  std::optional<std::string> reality_spider_x;
  std::optional<std::string> host;
  std::optional<std::string> path;
  std::optional<std::string> service_name;
  std::optional<std::string> sni;
  std::optional<bool> enable_sni;
  std::optional<bool> disable_sni;
  std::optional<bool> allow_insecure;
  std::optional<std::string> padding_scheme;
  std::optional<std::string> ca_cert_path;
  std::optional<json::Value> transport;
  std::optional<std::string> zephel_psk;
  std::optional<std::uint32_t> zephel_key_id;
  std::optional<std::string> zephel_ticket_id;
  std::optional<std::string> zephel_path;
  std::optional<std::string> zephel_carrier;
  std::optional<std::string> zephel_server_psk;
  std::optional<std::uint32_t> zephel_server_key_id;
  std::optional<bool> zephel_af_enabled;
  std::optional<std::string> zephel_af_path_mode;
  std::optional<std::string> zephel_af_path_prefix;
  std::optional<std::string> zephel_af_path_suffix;
  std::optional<std::string> zephel_af_magic_mode;
  std::optional<std::uint32_t> zephel_af_response_jitter_ms;
  std::optional<bool> zephel_af_handshake_polymorphism;
  std::optional<bool> zephel_af_settings_jitter;
  std::optional<bool> zephel_af_fake_header_injection;
  std::string proxy_mode = "global";
  std::optional<std::string> default_action;
  std::vector<std::string> dns_servers;
  std::optional<std::string> rule_sets_json;
};

// Every member but the first four may be left off (also at the end of the
// array form); null counts as absent except for proxy_mode and dns_servers.
constexpr auto describe(json::Tag<ClientConfigJson>) {
  using C = ClientConfigJson;
  namespace j = json;
  return j::record<C>(
      "ClientConfigJson", j::required("tag", &C::tag), j::required("server_addr", &C::server_addr),
      j::required("server_port", &C::server_port), j::required("protocol", &C::protocol),
      j::defaulted("cipher", &C::cipher), j::defaulted("password", &C::password), j::defaulted("uuid", &C::uuid),
      j::defaulted("flow", &C::flow), j::defaulted("encryption", &C::encryption).alias("vlessEncryption"),
      j::defaulted("security", &C::security),
      j::defaulted("tls_server_name", &C::tls_server_name).alias("tlsServerName"),
      j::defaulted("server_name", &C::server_name).alias("serverName"),
      j::defaulted("tls_alpn", &C::tls_alpn).alias("tlsAlpn"), j::defaulted("alpn", &C::alpn),
      j::defaulted("tls_fingerprint", &C::tls_fingerprint).alias("tlsFingerprint"),
      j::defaulted("fingerprint", &C::fingerprint),
      j::defaulted("reality_server_addr", &C::reality_server_addr).alias("realityServerAddr"),
      j::defaulted("reality_server_port", &C::reality_server_port).alias("realityServerPort"),
      j::defaulted("reality_public_key", &C::reality_public_key)
          .alias("public-key", "publicKey", "public_key", "realityPublicKey"),
      j::defaulted("reality_short_id", &C::reality_short_id).alias("realityShortId", "short-id", "shortId", "short_id"),
      j::defaulted("reality_keyshare", &C::reality_keyshare).alias("realityKeyShare", "realityKeyshare"),
      j::defaulted("reality_spider_x", &C::reality_spider_x).alias("realitySpiderX", "spiderX"),
      j::defaulted("host", &C::host), j::defaulted("path", &C::path),
      j::defaulted("service_name", &C::service_name).alias("serviceName"), j::defaulted("sni", &C::sni),
      j::defaulted("enable_sni", &C::enable_sni).alias("enableSni"),
      j::defaulted("disable_sni", &C::disable_sni).alias("disableSni", "tls_disable_sni"),
      j::defaulted("allow_insecure", &C::allow_insecure).alias("allowInsecure"),
      j::defaulted("padding_scheme", &C::padding_scheme).alias("paddingScheme"),
      j::defaulted("ca_cert_path", &C::ca_cert_path).alias("caCertPath"), j::defaulted("transport", &C::transport),
      j::defaulted("zephel_psk", &C::zephel_psk), j::defaulted("zephel_key_id", &C::zephel_key_id),
      j::defaulted("zephel_ticket_id", &C::zephel_ticket_id), j::defaulted("zephel_path", &C::zephel_path),
      j::defaulted("zephel_carrier", &C::zephel_carrier), j::defaulted("zephel_server_psk", &C::zephel_server_psk),
      j::defaulted("zephel_server_key_id", &C::zephel_server_key_id),
      j::defaulted("zephel_af_enabled", &C::zephel_af_enabled),
      j::defaulted("zephel_af_path_mode", &C::zephel_af_path_mode),
      j::defaulted("zephel_af_path_prefix", &C::zephel_af_path_prefix),
      j::defaulted("zephel_af_path_suffix", &C::zephel_af_path_suffix),
      j::defaulted("zephel_af_magic_mode", &C::zephel_af_magic_mode),
      j::defaulted("zephel_af_response_jitter_ms", &C::zephel_af_response_jitter_ms),
      j::defaulted("zephel_af_handshake_polymorphism", &C::zephel_af_handshake_polymorphism),
      j::defaulted("zephel_af_settings_jitter", &C::zephel_af_settings_jitter),
      j::defaulted("zephel_af_fake_header_injection", &C::zephel_af_fake_header_injection),
      j::defaulted("proxy_mode", &C::proxy_mode), j::defaulted("default_action", &C::default_action),
      j::defaulted("dns_servers", &C::dns_servers), j::defaulted("rule_sets_json", &C::rule_sets_json));
}

// The document from UTF-8 JSON text (object or array form, depth 128).
json::Result<ClientConfigJson> parse_client_config(std::string_view text);

// The first key whose value is a string, trimmed; none when that one is blank.
std::optional<std::string> json_alias_str(const json::Value& object, std::initializer_list<std::string_view> keys);
// The first key whose value is a boolean.
std::optional<bool> json_alias_bool(const json::Value& object, std::initializer_list<std::string_view> keys);
// Trimmed; none when absent or blank.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text);
// `security` trimmed, else the transport object's own `security`.
std::optional<std::string> effective_security(const ClientConfigJson& config);

// Exact words "global", "rule", "direct", "bypass_lan", "bypass_cn";
// anything else is Global.
policy::ProxyMode parse_proxy_mode(std::string_view text);
// The word parse_proxy_mode reads for a mode.
std::string_view proxy_mode_word(policy::ProxyMode mode);
// "proxy" / "reject" (trimmed, ASCII case ignored); anything else, or none, Direct.
policy::RuleAction default_action_of(const std::optional<std::string>& text);
// rule_sets_json: blank gives none; an array of rule sets, else one rule set;
// else "invalid rule_sets_json: {}" with the single-set error.
Result<std::vector<policy::RuleSet>, std::string> rule_sets_of(const std::optional<std::string>& text);

}  // namespace quorb::ffi
