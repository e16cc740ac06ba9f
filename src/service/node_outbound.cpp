/*
 * Turns a configured node into the outbound configuration the service dials with.
 * to_outbound_config picks a branch by the exact protocol string, takes required credentials
 * through require_node_credential and copies that protocol's optional settings. Trojan, vless and
 * vmess also get transport settings from derived_transport. An unknown protocol fails with
 * "config.unsupported_protocol". The node's server address and port pass through unchanged.
 */
#include "service/node_outbound.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorb::service {

namespace {

using config::QuorbError;
using connector::NodeProtocolConfig;
using transport::TrojanTransportConfig;

// Values already in the node's transport block win; a flat node field only fills a slot that is
// still empty.
template <class T>
void fill_if_empty(std::optional<T>& slot, std::optional<T> value) {
  if (!slot) slot = std::move(value);
}

// Steps 1-9: the transport settings of trojan, vless and vmess nodes.
std::optional<TrojanTransportConfig> derived_transport(const config::QuorbMobileNodeConfig& n) {
  // Starts from the node's explicit transport block, so everything filled below can only add to
  // it, never override it.
  TrojanTransportConfig t = n.transport.value_or(TrojanTransportConfig{});
  const bool reality = n.uses_reality();
  // SNI precedence: tls_server_name, then server_name, then sni, taking the first that is not
  // blank.
  auto sni = config::non_blank_text(n.tls_server_name);
  if (!sni) sni = config::non_blank_text(n.server_name);
  if (!sni) sni = config::non_blank_text(n.sni);
  const auto alpn = n.tls_alpn ? n.tls_alpn : n.alpn;
  const auto fingerprint = n.tls_fingerprint ? n.tls_fingerprint : n.fingerprint;
  const bool tls_wanted = n.security_is("tls") || t.tls_enabled;
  // Only when TLS is wanted is SNI taken from the first host entry, then from the server address.
  // With security "tls", no SNI fields and host unset, the server address becomes the SNI.
  if (!sni && tls_wanted) {
    sni = config::first_list_item(n.host);
    if (!sni) sni = config::non_blank_text(n.server_addr);
  }
  const bool insecure = n.allow_insecure.value_or(false);
  // Any TLS hint (SNI, ALPN, insecure, CA path or fingerprint) turns TLS on, unless the node uses
  // reality.
  const bool tls_switch =
      !reality && (tls_wanted || sni || alpn || insecure || n.ca_cert_path.has_value() || fingerprint);
  // With no TLS hint, no reality and no transport block, there are no transport settings at all,
  // and the protocol dials without them.
  if (!reality && !tls_wanted && !sni && !alpn && !fingerprint && !insecure && !n.ca_cert_path && !n.transport)
    return std::nullopt;
  fill_if_empty(t.ws_host, config::first_list_item(n.host));
  fill_if_empty(t.ws_path, n.path);
  fill_if_empty(t.grpc_service_name, n.service_name);
  fill_if_empty(t.tls_sni, sni);
  fill_if_empty(t.tls_alpn, alpn);
  fill_if_empty(t.tls_fingerprint, fingerprint);
  fill_if_empty(t.ca_cert_path, n.ca_cert_path);
  fill_if_empty(t.reality, n.reality_config());
  // Only ever sets the flag; a true already in the transport block stays true even when the node
  // says false.
  if (insecure) t.allow_insecure = true;
  // A reality setting, from the block or the node, forces plain TLS off. This holds even when
  // tls_switch is true.
  t.tls_enabled = t.reality ? false : tls_switch;
  return t;
}

}  // namespace

Result<std::string, QuorbError> require_node_credential(const std::optional<std::string>& value,
                                                        std::string_view field, std::string_view protocol,
                                                        std::string_view tag) {
  // A value of only white space counts as missing; the trimmed text is what the caller gets.
  if (value) {
    const auto trimmed = trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(QuorbError::new_owned(
      "config.missing_node_credential",
      fmt::format("node '{}' protocol '{}' is missing required {}", tag, protocol, field), "mobile.service"));
}

Result<MobileOutboundConfig, QuorbError> to_outbound_config(const config::QuorbMobileNodeConfig& n) {
  const std::string& p = n.protocol;
  auto need = [&](const std::optional<std::string>& v, std::string_view field) {
    return require_node_credential(v, field, p, n.tag);
  };
  NodeProtocolConfig proto;
  // Protocol names are matched exactly and case-sensitively; "Trojan" falls through to the
  // unsupported error.
  if (p == "shadowsocks") {
    auto cipher = need(n.cipher, "cipher");
    if (!cipher) return std::unexpected(cipher.error());
    auto password = need(n.password, "password");
    if (!password) return std::unexpected(password.error());
    proto.value = NodeProtocolConfig::Shadowsocks{std::move(*cipher), std::move(*password), std::nullopt};
  } else if (p == "trojan") {
    auto password = need(n.password, "password");
    if (!password) return std::unexpected(password.error());
    proto.value = NodeProtocolConfig::Trojan{std::move(*password), derived_transport(n)};
  } else if (p == "anytls") {
    auto password = need(n.password, "password");
    if (!password) return std::unexpected(password.error());
    NodeProtocolConfig::AnyTls a;
    a.password = std::move(*password);
    a.sni = n.tls_server_name ? n.tls_server_name : n.server_name ? n.server_name : n.sni;
    a.padding_scheme = n.padding_scheme;
    a.ca_cert_path = n.ca_cert_path;
    a.allow_insecure = n.allow_insecure.value_or(false);
    proto.value = std::move(a);
  } else if (p == "zephel") {
    NodeProtocolConfig::Zephel z;
    // Zephel fields are not required: a missing value becomes an empty string or 0, and the
    // carrier defaults to "h2".
    z.psk = n.zephel_psk.value_or("");
    z.key_id = n.zephel_key_id.value_or(0);
    z.ticket_id = n.zephel_ticket_id.value_or("");
    z.sni = n.sni;
    z.path = n.zephel_path;
    z.ca_cert_path = n.ca_cert_path;
    z.carrier = n.zephel_carrier.value_or("h2");
    z.server_psk = n.zephel_server_psk;
    z.server_key_id = n.zephel_server_key_id.value_or(0);
    z.allow_insecure = n.allow_insecure.value_or(false);
    z.anti_fingerprint = protocol::zephel::zephel_anti_fingerprint_from_settings(n);
    proto.value = std::move(z);
  } else if (p == "coilpath") {
    NodeProtocolConfig::CoilPath c;
    c.max_connections = n.coilpath_max_connections;
    // CoilPath nodes need no credentials; an absent CA path or target meta becomes an empty
    // string.
    c.ca_cert_path = n.ca_cert_path.value_or("");
    c.target_meta = n.coilpath_target_meta.value_or("");
    c.profile_path = n.coilpath_profile_path;
    c.profile_json = n.coilpath_profile_json;
    c.local_listen_addr = n.coilpath_local_listen_addr;
    proto.value = std::move(c);
  } else if (p == "vless") {
    auto uuid = need(n.uuid, "uuid");
    if (!uuid) return std::unexpected(uuid.error());
    proto.value = NodeProtocolConfig::Vless{std::move(*uuid), n.flow, n.encryption, derived_transport(n)};
  } else if (p == "socks5") {
    proto.value = NodeProtocolConfig::Socks5{};
  } else if (p == "http") {
    proto.value = NodeProtocolConfig::Http{};
  } else if (p == "vmess") {
    auto uuid = need(n.uuid, "uuid");
    if (!uuid) return std::unexpected(uuid.error());
    // When no cipher is given, vmess uses "auto". The uuid is still required and is trimmed.
    proto.value = NodeProtocolConfig::Vmess{std::move(*uuid), n.cipher.value_or("auto"), derived_transport(n)};
  } else {
    return std::unexpected(QuorbError::new_owned(
        "config.unsupported_protocol", fmt::format("protocol '{}' is not supported by mobile service MVP", p),
        "mobile.service"));
  }
  // Address and port are copied as configured; nothing here checks them.
  return MobileOutboundConfig{n.server_addr, std::move(proto), n.server_port};
}

}  // namespace quorb::service
