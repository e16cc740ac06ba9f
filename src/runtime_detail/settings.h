/*
 * Declares one node record and one user record per protocol, each paired with a describe function
 * that names its JSON keys for the json record layer; traffic mode is the one enumeration. The
 * Trojan and VLESS node records inherit two shared bases. The key lists of those bases come from
 * transport_members and reality_members and are joined with each record's own keys by
 * std::tuple_cat before record_of builds the record, so each shared key is declared once. Equality
 * on every record is the defaulted memberwise form, bases first for the inheriting ones.
 */
#pragma once
// Per-protocol settings of the working set's nodes and users. Every text is
// kept as given; nothing is checked beyond its JSON form. Only the
// Shadowsocks records have required members; in the array form every member
// holds a slot.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "runtime_detail/values.h"

namespace quorb::runtime_detail {

enum class ShadowsocksTrafficMode : std::uint8_t { TcpOnly, UdpOnly, TcpAndUdp };

constexpr auto describe(json::Tag<ShadowsocksTrafficMode>) {
  // The texts are listed in enumerator order, each naming in JSON the enumerator of the same
  // position.
  return json::enumeration<ShadowsocksTrafficMode>("ShadowsocksTrafficMode", "TcpOnly", "UdpOnly", "TcpAndUdp");
}

// ---- node settings ----

struct ShadowsocksNodeConfig {
  OptText cipher;
  OptText password;
  // A required list; with traffic_mode these are the record's only required keys.
  TextList identity_keys;
  // Since describe requires traffic_mode, this TcpAndUdp default holds only for records built in
  // code.
  ShadowsocksTrafficMode traffic_mode = ShadowsocksTrafficMode::TcpAndUdp;
  // Each limit is optional, so an absent key stays distinct from an explicit 0.
  std::optional<std::uint32_t> max_tcp_connections;
  std::optional<std::uint32_t> max_udp_associations;
  std::optional<std::uint32_t> max_chunk_payload_bytes;

  bool operator==(const ShadowsocksNodeConfig&) const = default;
};

constexpr auto describe(json::Tag<ShadowsocksNodeConfig>) {
  using S = ShadowsocksNodeConfig;
  return json::record<S>("ShadowsocksNodeConfig", json::optional("cipher", &S::cipher),
                         json::optional("password", &S::password), json::required("identity_keys", &S::identity_keys),
                         json::required("traffic_mode", &S::traffic_mode),
                         json::optional("max_tcp_connections", &S::max_tcp_connections),
                         json::optional("max_udp_associations", &S::max_udp_associations),
                         json::optional("max_chunk_payload_bytes", &S::max_chunk_payload_bytes));
}

// The flat transport and TLS members that the Trojan and VLESS node records share.
struct NodeTransportSettings {
  // No describe function of its own: these keys reach JSON only through transport_members, inside
  // the records that inherit this base.
  OptText transport;
  OptText host;
  OptText path;
  OptText service_name;
  OptText sni;
  // Kept next to sni as a separate key; the record does not reconcile the two.
  OptText tls_server_name;
  OptText tls_alpn;
  OptText tls_fingerprint;
  // Optional bool, so an absent key stays distinct from an explicit false.
  std::optional<bool> allow_insecure;
  // A path text, not checked against the file system.
  OptText ca_cert_path;
  OptText flow;

  bool operator==(const NodeTransportSettings&) const = default;
};

struct NodeRealitySettings {
  // Like the transport base, these keys reach JSON only through reality_members.
  OptText reality_server_addr;
  // Held in 16 bits, 0 to 65535.
  std::optional<std::uint16_t> reality_server_port;
  OptText reality_private_key;
  OptText reality_public_key;
  OptText reality_short_id;
  OptText reality_keyshare;

  bool operator==(const NodeRealitySettings&) const = default;
};

// Member pointers here name base-class members; the inheriting records reuse the whole tuple, so
// adding a transport key here adds it to both Trojan and VLESS at once.
constexpr auto transport_members() {
  using S = NodeTransportSettings;
  return std::tuple{json::optional("transport", &S::transport),
                    json::optional("host", &S::host),
                    json::optional("path", &S::path),
                    json::optional("service_name", &S::service_name),
                    json::optional("sni", &S::sni),
                    json::optional("tls_server_name", &S::tls_server_name),
                    json::optional("tls_alpn", &S::tls_alpn),
                    json::optional("tls_fingerprint", &S::tls_fingerprint),
                    json::optional("allow_insecure", &S::allow_insecure),
                    json::optional("ca_cert_path", &S::ca_cert_path),
                    json::optional("flow", &S::flow)};
}

constexpr auto reality_members() {
  using S = NodeRealitySettings;
  return std::tuple{json::optional("reality_server_addr", &S::reality_server_addr),
                    json::optional("reality_server_port", &S::reality_server_port),
                    json::optional("reality_private_key", &S::reality_private_key),
                    json::optional("reality_public_key", &S::reality_public_key),
                    json::optional("reality_short_id", &S::reality_short_id),
                    json::optional("reality_keyshare", &S::reality_keyshare)};
}

// Carries all transport and Reality members through its two bases, then adds its password and
// auth-fail members.
struct TrojanNodeConfig : NodeTransportSettings, NodeRealitySettings {
  OptText password;
  OptText auth_fail_behavior;
  OptText auth_fail_fallback_target;

  // Defaulted equality compares both base subobjects before the three own members.
  bool operator==(const TrojanNodeConfig&) const = default;
};

constexpr auto describe(json::Tag<TrojanNodeConfig>) {
  using S = TrojanNodeConfig;
  // Keys run: password, the eleven transport keys, the six Reality keys, then the two auth-fail
  // keys; all are optional.
  return record_of<S>("TrojanNodeConfig",
                      std::tuple_cat(std::tuple{json::optional("password", &S::password)}, transport_members(),
                                     reality_members(),
                                     std::tuple{json::optional("auth_fail_behavior", &S::auth_fail_behavior),
                                                json::optional("auth_fail_fallback_target",
                                                               &S::auth_fail_fallback_target)}));
}

struct VlessNodeConfig : NodeTransportSettings, NodeRealitySettings {
  OptText uuid;
  OptText encryption;

  bool operator==(const VlessNodeConfig&) const = default;
};

constexpr auto describe(json::Tag<VlessNodeConfig>) {
  using S = VlessNodeConfig;
  // Key order differs from Trojan: uuid, the transport keys, then encryption, then the Reality
  // keys.
  return record_of<S>("VlessNodeConfig",
                      std::tuple_cat(std::tuple{json::optional("uuid", &S::uuid)}, transport_members(),
                                     std::tuple{json::optional("encryption", &S::encryption)}, reality_members()));
}

// Declares its own sni and allow_insecure instead of inheriting the transport base, so changes to
// transport_members do not reach it.
struct AnyTlsNodeConfig {
  OptText password;
  OptText sni;
  std::optional<bool> allow_insecure;
  OptText padding_scheme;
  std::optional<bool> udp_enabled;
  OptText fallback_target;

  bool operator==(const AnyTlsNodeConfig&) const = default;
};

constexpr auto describe(json::Tag<AnyTlsNodeConfig>) {
  using S = AnyTlsNodeConfig;
  return json::record<S>("AnyTlsNodeConfig", json::optional("password", &S::password), json::optional("sni", &S::sni),
                         json::optional("allow_insecure", &S::allow_insecure),
                         json::optional("padding_scheme", &S::padding_scheme),
                         json::optional("udp_enabled", &S::udp_enabled),
                         json::optional("fallback_target", &S::fallback_target));
}

struct VontaRelayNodeConfig {
  OptText password;
  OptText security_mode;
  OptText fingerprint_strategy;
  OptText probe_defense;
  OptText fingerprint_dir;

  bool operator==(const VontaRelayNodeConfig&) const = default;
};

// Five keys, every one optional.
constexpr auto describe(json::Tag<VontaRelayNodeConfig>) {
  using S = VontaRelayNodeConfig;
  return json::record<S>("VontaRelayNodeConfig", json::optional("password", &S::password),
                         json::optional("security_mode", &S::security_mode),
                         json::optional("fingerprint_strategy", &S::fingerprint_strategy),
                         json::optional("probe_defense", &S::probe_defense),
                         json::optional("fingerprint_dir", &S::fingerprint_dir));
}

struct ZephelNodeConfig {
  OptText psk;
  // 32-bit optional number; an absent key leaves it unset.
  std::optional<std::uint32_t> key_id;
  OptText path;
  OptText sni;
  std::optional<bool> allow_insecure;
  OptText profile_json;  // kept unparsed
  std::optional<std::uint32_t> send_window;
  std::optional<std::uint32_t> recv_window;
  // Nothing in the record ties reverse_enabled to the reverse address and port members; each is
  // optional on its own.
  std::optional<bool> reverse_enabled;
  OptText reverse_listen_addr;
  // Ports of the reverse and fallback groups are 16-bit, 0 to 65535.
  std::optional<std::uint16_t> reverse_listen_port;
  OptText reverse_target_host;
  std::optional<std::uint16_t> reverse_target_port;
  // Likewise fallback_enabled does not require any fallback_target member.
  std::optional<bool> fallback_enabled;
  OptText fallback_target_scheme;
  OptText fallback_target_host;
  std::optional<std::uint16_t> fallback_target_port;
  OptText fallback_host_header;
  OptText fallback_tls_sni;

  bool operator==(const ZephelNodeConfig&) const = default;
};

constexpr auto describe(json::Tag<ZephelNodeConfig>) {
  using S = ZephelNodeConfig;
  // All nineteen keys are optional and listed in member order.
  return json::record<S>(
      "ZephelNodeConfig", json::optional("psk", &S::psk), json::optional("key_id", &S::key_id),
      json::optional("path", &S::path), json::optional("sni", &S::sni),
      json::optional("allow_insecure", &S::allow_insecure), json::optional("profile_json", &S::profile_json),
      json::optional("send_window", &S::send_window), json::optional("recv_window", &S::recv_window),
      json::optional("reverse_enabled", &S::reverse_enabled),
      json::optional("reverse_listen_addr", &S::reverse_listen_addr),
      json::optional("reverse_listen_port", &S::reverse_listen_port),
      json::optional("reverse_target_host", &S::reverse_target_host),
      json::optional("reverse_target_port", &S::reverse_target_port),
      json::optional("fallback_enabled", &S::fallback_enabled),
      json::optional("fallback_target_scheme", &S::fallback_target_scheme),
      json::optional("fallback_target_host", &S::fallback_target_host),
      json::optional("fallback_target_port", &S::fallback_target_port),
      json::optional("fallback_host_header", &S::fallback_host_header),
      json::optional("fallback_tls_sni", &S::fallback_tls_sni));
}

// ---- user settings ----

// Member order differs from the node record: password first; no traffic mode.
struct ShadowsocksUserConfig {
  OptText password;
  OptText cipher;
  // Required here as in the node record; it is the only required key of the user record.
  TextList identity_keys;
  std::optional<std::uint32_t> max_tcp_connections;
  std::optional<std::uint32_t> max_udp_associations;
  std::optional<std::uint32_t> max_chunk_payload_bytes;

  bool operator==(const ShadowsocksUserConfig&) const = default;
};

constexpr auto describe(json::Tag<ShadowsocksUserConfig>) {
  using S = ShadowsocksUserConfig;
  return json::record<S>("ShadowsocksUserConfig", json::optional("password", &S::password),
                         json::optional("cipher", &S::cipher), json::required("identity_keys", &S::identity_keys),
                         json::optional("max_tcp_connections", &S::max_tcp_connections),
                         json::optional("max_udp_associations", &S::max_udp_associations),
                         json::optional("max_chunk_payload_bytes", &S::max_chunk_payload_bytes));
}

struct TrojanUserConfig {
  OptText password;
  bool operator==(const TrojanUserConfig&) const = default;
};
constexpr auto describe(json::Tag<TrojanUserConfig>) {
  // One optional key; the user record carries only the credential.
  return json::record<TrojanUserConfig>("TrojanUserConfig", json::optional("password", &TrojanUserConfig::password));
}

struct VlessUserConfig {
  OptText uuid;
  bool operator==(const VlessUserConfig&) const = default;
};
constexpr auto describe(json::Tag<VlessUserConfig>) {
  // The uuid is the only member of the VLESS user record.
  return json::record<VlessUserConfig>("VlessUserConfig", json::optional("uuid", &VlessUserConfig::uuid));
}

struct AnyTlsUserConfig {
  OptText password;
  bool operator==(const AnyTlsUserConfig&) const = default;
};
constexpr auto describe(json::Tag<AnyTlsUserConfig>) {
  // Only the password, matching the node record's password key.
  return json::record<AnyTlsUserConfig>("AnyTlsUserConfig", json::optional("password", &AnyTlsUserConfig::password));
}

struct ZephelUserConfig {
  OptText psk;
  // Held in 32 bits like the node record's key_id.
  std::optional<std::uint32_t> key_id;
  OptText ticket_id;
  bool operator==(const ZephelUserConfig&) const = default;
};
constexpr auto describe(json::Tag<ZephelUserConfig>) {
  using S = ZephelUserConfig;
  // Three optional keys; unlike the node record there is no path or sni at user level.
  return json::record<S>("ZephelUserConfig", json::optional("psk", &S::psk), json::optional("key_id", &S::key_id),
                         json::optional("ticket_id", &S::ticket_id));
}

}  // namespace quorb::runtime_detail
