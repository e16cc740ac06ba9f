#pragma once
// One remote node of the mobile documents: 54 members in declaration order
// (the order of the array form and of the canonical JSON). The typed reader
// takes each member under its canonical key or its further keys; the parse
// has already moved other spellings to these keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/transport_document.h"
#include "json/record.h"

namespace quorb::config {

struct QuorbMobileNodeConfig {
  std::string tag;
  std::string server_addr;
  std::uint16_t server_port = 0;
  std::string protocol;
  std::optional<std::string> cipher;
  std::optional<std::string> password;
  std::optional<std::string> username;
  std::optional<std::string> uuid;
  std::optional<std::string> flow;
  std::optional<std::string> encryption;
  std::optional<std::string> security;
  std::optional<std::string> sni;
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
  std::optional<bool> allow_insecure;
  std::optional<std::string> padding_scheme;
  std::optional<std::string> ca_cert_path;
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
  std::optional<std::string> coilpath_profile_path;
  std::optional<std::string> coilpath_profile_json;
  std::optional<std::string> coilpath_local_listen_addr;
  std::optional<std::string> coilpath_target_meta;
  std::optional<std::uint64_t> coilpath_max_connections;
  std::optional<std::string> vontarelay_security_mode;
  std::optional<std::string> vontarelay_target_profile;
  std::optional<TrojanTransportConfig> transport;

  // The security word, trimmed, equals `word` ignoring ASCII case.
  bool security_is(std::string_view word) const;
  // Security "reality", a REALITY member set, or a REALITY block in the transport.
  bool uses_reality() const;
  // The first non-blank of sni, reality_server_addr, server_name,
  // tls_server_name, the transport's tls_sni, host (trimmed).
  std::optional<std::string> reality_server_name() const;
  // The node's REALITY settings (keyshare "x25519" and spider path "/" by
  // default); none unless the node uses REALITY.
  std::optional<TrojanRealityConfig> reality_config() const;
};

// The text trimmed; none when absent or blank.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);
bool has_text(const std::optional<std::string>& text);
// The first non-empty trimmed piece of a comma-separated list.
std::optional<std::string> first_list_item(const std::optional<std::string>& text);

// The four required members and the next three (to `username`) hold slots in
// the array form; later members may be left off its end.
constexpr auto describe(json::Tag<QuorbMobileNodeConfig>) {
  using N = QuorbMobileNodeConfig;
  using json::defaulted;
  return json::record<N>(
      "QuorbMobileNodeConfig",
      json::required("tag", &N::tag).alias("name"),
      json::required("server_addr", &N::server_addr).alias("server", "serverAddr"),
      json::required("server_port", &N::server_port).alias("port", "serverPort"),
      json::required("protocol", &N::protocol).alias("type"),
      json::optional("cipher", &N::cipher),
      json::optional("password", &N::password),
      json::optional("username", &N::username),
      defaulted("uuid", &N::uuid),
      defaulted("flow", &N::flow),
      defaulted("encryption", &N::encryption),
      defaulted("security", &N::security),
      defaulted("sni", &N::sni),
      defaulted("tls_server_name", &N::tls_server_name).alias("tlsServerName"),
      defaulted("server_name", &N::server_name).alias("serverName"),
      defaulted("tls_alpn", &N::tls_alpn).alias("tlsAlpn"),
      defaulted("alpn", &N::alpn),
      defaulted("tls_fingerprint", &N::tls_fingerprint).alias("tlsFingerprint"),
      defaulted("fingerprint", &N::fingerprint),
      defaulted("reality_server_addr", &N::reality_server_addr).alias("realityServerAddr"),
      defaulted("reality_server_port", &N::reality_server_port).alias("realityServerPort"),
      defaulted("reality_public_key", &N::reality_public_key)
          .alias("public-key", "publicKey", "public_key", "realityPublicKey"),
      defaulted("reality_short_id", &N::reality_short_id).alias("realityShortId", "short-id", "shortId", "short_id"),
      defaulted("reality_keyshare", &N::reality_keyshare).alias("realityKeyShare", "realityKeyshare"),
      defaulted("reality_spider_x", &N::reality_spider_x).alias("realitySpiderX", "spiderX"),
      defaulted("host", &N::host),
      defaulted("path", &N::path),
      defaulted("service_name", &N::service_name).alias("serviceName"),
      defaulted("allow_insecure", &N::allow_insecure).alias("allowInsecure"),
      defaulted("padding_scheme", &N::padding_scheme).alias("paddingScheme"),
      defaulted("ca_cert_path", &N::ca_cert_path).alias("caCertPath"),
      defaulted("zephel_psk", &N::zephel_psk),
      defaulted("zephel_key_id", &N::zephel_key_id),
      defaulted("zephel_ticket_id", &N::zephel_ticket_id),
      defaulted("zephel_path", &N::zephel_path),
      defaulted("zephel_carrier", &N::zephel_carrier),
      defaulted("zephel_server_psk", &N::zephel_server_psk),
      defaulted("zephel_server_key_id", &N::zephel_server_key_id),
      defaulted("zephel_af_enabled", &N::zephel_af_enabled),
      defaulted("zephel_af_path_mode", &N::zephel_af_path_mode),
      defaulted("zephel_af_path_prefix", &N::zephel_af_path_prefix),
      defaulted("zephel_af_path_suffix", &N::zephel_af_path_suffix),
      defaulted("zephel_af_magic_mode", &N::zephel_af_magic_mode),
      defaulted("zephel_af_response_jitter_ms", &N::zephel_af_response_jitter_ms),
      defaulted("zephel_af_handshake_polymorphism", &N::zephel_af_handshake_polymorphism),
      defaulted("zephel_af_settings_jitter", &N::zephel_af_settings_jitter),
      defaulted("zephel_af_fake_header_injection", &N::zephel_af_fake_header_injection),
      defaulted("coilpath_profile_path", &N::coilpath_profile_path),
      defaulted("coilpath_profile_json", &N::coilpath_profile_json),
      defaulted("coilpath_local_listen_addr", &N::coilpath_local_listen_addr),
      defaulted("coilpath_target_meta", &N::coilpath_target_meta),
      defaulted("coilpath_max_connections", &N::coilpath_max_connections).as<json::OptionalOf<json::Usize>>(),
      defaulted("vontarelay_security_mode", &N::vontarelay_security_mode),
      defaulted("vontarelay_target_profile", &N::vontarelay_target_profile),
      defaulted("transport", &N::transport).as<TransportMemberCodec>());
}

// A node list from a parsed value (an array of nodes), and as a generic
// value (one object of 54 keys per node).
json::Result<std::vector<QuorbMobileNodeConfig>> read_node_list(const json::Value& v);
json::Value node_list_to_value(const std::vector<QuorbMobileNodeConfig>& nodes);

}  // namespace quorb::config
