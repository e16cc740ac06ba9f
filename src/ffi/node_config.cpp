/*
 * Turns a client configuration document into an outbound node. read_client_node dispatches on the
 * protocol word and checks each protocol's required secret. For Trojan, VLESS and VMess it also
 * calls build_transport_config, which starts from the document's transport member (a bare kind
 * string, or an object read under many alias names). With no such member it starts from nothing
 * unless some TLS or REALITY setting is present. It then fills unset fields from the document's
 * top-level members and switches to REALITY when asked. Failures travel as NodeReadError, and
 * creation_error_text words them for client creation.
 */
#include "ffi/node_config.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "config/transport_document.h"
#include "json/writer.h"

namespace quorb::ffi {
namespace {

using transport::parse_transport_kind;

// A missing value and one of only white space both count as blank.
bool blank(const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); }

// Returns a reference to the first argument that holds a value, or to the last (empty) one when
// none does; for example first_present(none, "a", "b") yields "a". The result refers into the
// arguments, so it must not outlive them.
template <class... T>
const std::optional<std::string>& first_present(const std::optional<std::string>& a, const T&... rest) {
  if constexpr (sizeof...(T) == 0) {
    return a;
  } else {
    return a ? a : first_present(rest...);
  }
}

// A non-object member goes through config::read_reality_config. An object is read here starting
// from client_reality_defaults, so absent members keep "chrome" and "x25519"; "password" is
// accepted as an alias for the public key.
Result<TrojanRealityConfig, std::string> reality_from_member(const json::Value& v) {
  if (!v.is_object()) {
    auto r = config::read_reality_config(v);
    if (!r) return fail(fmt::format("invalid reality config: {}", r.error().to_string()));
    return std::move(*r);
  }
  TrojanRealityConfig r = client_reality_defaults();
  if (auto s = json_alias_str(v, {"server_name", "serverName"})) r.server_name = *s;
  if (auto s = json_alias_str(v, {"public_key", "publicKey", "public-key", "password"})) r.public_key = *s;
  if (auto s = json_alias_str(v, {"short_id", "shortId", "short-id"})) r.short_id = *s;
  if (auto s = json_alias_str(v, {"fingerprint"})) r.fingerprint = *s;
  if (auto s = json_alias_str(v, {"keyshare", "keyShare", "reality_keyshare", "realityKeyshare", "realityKeyShare"}))
    r.keyshare = *s;
  if (auto s = json_alias_str(v, {"spider_x", "spiderX"})) r.spider_x = *s;
  return r;
}

Result<TrojanTransportConfig, std::string> from_transport_object(const json::Value& o) {
  TrojanTransportConfig t;
  // With no transport, network or type member the kind is "tcp"; an unknown kind ends the read
  // with parse_transport_kind's text.
  auto kind = parse_transport_kind(json_alias_str(o, {"transport", "network", "type"}).value_or("tcp"));
  if (!kind) return fail(std::move(kind.error()));
  t.transport = *kind;
  auto security = json_alias_str(o, {"security"});
  // A security of "tls" in any letter case enables TLS, but an explicit tls_enabled or tlsEnabled
  // boolean overrides it either way.
  t.tls_enabled = security && ascii_iequal(*security, "tls");
  if (auto b = json_alias_bool(o, {"tls_enabled", "tlsEnabled"})) t.tls_enabled = *b;
  t.ws_host = json_alias_str(o, {"ws_host", "host"});
  // With no ws_host or host member, a Host or host entry inside a headers object supplies the
  // WebSocket host.
  if (!t.ws_host) {
    auto h = o.find("headers");
    if (h != o.end() && h->is_object()) t.ws_host = json_alias_str(*h, {"Host", "host"});
  }
  t.ws_path = json_alias_str(o, {"ws_path", "path"});
  t.grpc_service_name = json_alias_str(o, {"grpc_service_name", "serviceName", "service_name"});
  t.tls_sni = json_alias_str(o, {"tls_sni", "sni", "serverName", "server_name"});
  t.tls_alpn = json_alias_str(o, {"tls_alpn", "alpn", "tlsAlpn"});
  t.tls_fingerprint = json_alias_str(o, {"tls_fingerprint", "fingerprint", "tlsFingerprint"});
  // The disable aliases take precedence. enable_sni is read only when none of them is present, and
  // is inverted, so enable_sni false gives disable_sni true; with neither, the field keeps its
  // default.
  if (auto b = json_alias_bool(o, {"disable_sni", "disableSni", "tls_disable_sni"})) {
    t.disable_sni = *b;
  } else if (auto e = json_alias_bool(o, {"enable_sni", "enableSni"})) {
    t.disable_sni = !*e;
  }
  t.allow_insecure = json_alias_bool(o, {"allow_insecure", "allowInsecure"}).value_or(false);
  t.ca_cert_path = json_alias_str(o, {"ca_cert_path", "caCertPath"});
  // The first of the three REALITY names that is present decides: if it fails the read fails, and
  // later names are never looked at.
  for (const char* key : {"reality", "realitySettings", "reality_settings"}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    auto r = reality_from_member(*it);
    if (!r) return fail(std::move(r.error()));
    t.reality = std::move(*r);
    break;
  }
  return t;
}

// Decides whether a document without a transport member still needs transport settings. It does
// when there is any security word, any non-blank TLS or REALITY string, or an explicit enable_sni
// false, disable_sni true or allow_insecure true. A document whose only such setting is enable_sni
// true gets none.
bool settings_wanted(const ClientConfigJson& c, const std::optional<std::string>& security) {
  if (security) return true;
  for (const auto* s : {&c.sni, &c.tls_server_name, &c.server_name, &c.tls_alpn, &c.alpn, &c.tls_fingerprint,
                        &c.fingerprint, &c.reality_public_key, &c.ca_cert_path}) {
    if (!blank(*s)) return true;
  }
  return c.enable_sni == false || c.disable_sni == true || c.allow_insecure == true;
}

// Fills only what the REALITY settings left empty (server name, public key, short id), except that
// a non-blank key share or fingerprint from the document replaces even a set value, such as the
// "chrome" and "x25519" defaults.
void fill_reality(TrojanRealityConfig& r, const ClientConfigJson& c, const std::optional<std::string>& tls_sni) {
  if (trim_white_space(r.server_name).empty()) {
    // first_present takes the first present name even when it is blank, so an sni of "" wins over
    // a later server_name and leaves the server name empty.
    const auto& name = first_present(c.sni, c.reality_server_addr, c.server_name, c.tls_server_name, tls_sni, c.host);
    r.server_name = name.value_or("");
  }
  if (trim_white_space(r.public_key).empty()) r.public_key = c.reality_public_key.value_or("");
  if (trim_white_space(r.short_id).empty()) r.short_id = c.reality_short_id.value_or("");
  if (!blank(c.reality_keyshare)) r.keyshare = *c.reality_keyshare;
  // In the same way, a present but blank fingerprint hides tls_fingerprint, and r.fingerprint is
  // left as it was.
  const auto& fp = first_present(c.fingerprint, c.tls_fingerprint);
  if (!blank(fp)) r.fingerprint = *fp;
  // spider_x falls back to "/" when neither the REALITY settings nor the document give one.
  if (!r.spider_x) r.spider_x = c.reality_spider_x.value_or("/");
}

}  // namespace

TrojanRealityConfig client_reality_defaults() {
  TrojanRealityConfig r;
  r.fingerprint = "chrome";
  r.keyshare = "x25519";
  return r;
}

Result<std::optional<TrojanTransportConfig>, std::string> build_transport_config(const ClientConfigJson& c) {
  std::optional<TrojanTransportConfig> start;
  // A null transport member counts as absent.
  if (c.transport && !c.transport->is_null()) {
    const json::Value& v = *c.transport;
    if (v.is_string()) {
      auto kind = parse_transport_kind(v.get_ref<const std::string&>());
      if (!kind) return fail(std::move(kind.error()));
      start.emplace();
      start->transport = *kind;
    } else if (v.is_object()) {
      auto t = from_transport_object(v);
      if (!t) return fail(std::move(t.error()));
      start = std::move(*t);
    } else {
      // Any other JSON type, such as a number, array or boolean, is rejected, with the value
      // quoted as compact JSON.
      return fail(fmt::format("invalid transport config: expected object or string, got {}", json::dump(v)));
    }
  }
  const auto security = effective_security(c);
  if (!start) {
    // Without a transport member, a document that asks for none of these settings gets no
    // transport config at all rather than a default one.
    if (!settings_wanted(c, security)) return std::optional<TrojanTransportConfig>{};
    start.emplace();
  }
  TrojanTransportConfig& t = *start;
  // Top-level members only fill what the transport member left unset, so values inside it win. For
  // example, transport {"sni":"a"} with a top-level sni of "b" keeps "a".
  if (!t.ws_host) t.ws_host = c.host;
  if (!t.ws_path) t.ws_path = c.path;
  if (!t.grpc_service_name) t.grpc_service_name = c.service_name;
  if (!t.tls_sni) t.tls_sni = first_present(c.tls_server_name, c.server_name, c.sni);
  if (!t.tls_alpn) t.tls_alpn = first_present(c.tls_alpn, c.alpn);
  if (!t.tls_fingerprint) t.tls_fingerprint = first_present(c.tls_fingerprint, c.fingerprint);
  if (!t.ca_cert_path) t.ca_cert_path = c.ca_cert_path;
  // Unlike the fields above, the top-level allow_insecure, disable_sni and enable_sni override
  // whatever the transport object set.
  if (c.allow_insecure) t.allow_insecure = *c.allow_insecure;
  if (c.disable_sni) {
    t.disable_sni = *c.disable_sni;
  } else if (c.enable_sni) {
    t.disable_sni = !*c.enable_sni;
  }

  if (security && ascii_iequal(*security, "tls")) t.tls_enabled = true;
  // REALITY is chosen by the security word, by a non-blank reality public key, or by a REALITY
  // member already read from the transport object. It then turns TLS off, even when security or
  // tls_enabled asked for it.
  const bool reality = (security && ascii_iequal(*security, "reality")) ||
                       !blank(c.reality_public_key) || t.reality.has_value();
  if (reality) {
    TrojanRealityConfig r = t.reality ? *t.reality : client_reality_defaults();
    fill_reality(r, c, t.tls_sni);
    t.reality = std::move(r);
    t.tls_enabled = false;
  }
  return start;
}

std::optional<protocol::zephel::ZephelAntiFingerprint> zephel_anti_fingerprint_from_client(const ClientConfigJson& config) {
  return protocol::zephel::zephel_anti_fingerprint_from_settings(config);
}

Result<connector::OutboundNodeConfig, NodeReadError> read_client_node(const ClientConfigJson& c) {
  using N = NodeProtocolConfig;
  using E = NodeReadError;
  const std::string& p = c.protocol;
  // The lambdas share the result shapes. missing builds a Missing error naming field and protocol,
  // and transport wraps a builder failure as Transport, with its text in detail.
  auto node = [&](auto protocol) {
    return connector::OutboundNodeConfig{c.server_addr, N{std::move(protocol)}, c.server_port};
  };
  auto missing = [](std::string field, std::string protocol) {
    return fail(E{E::Kind::Missing, std::move(field), std::move(protocol), {}});
  };
  auto transport = [&]() -> Result<std::optional<TrojanTransportConfig>, E> {
    auto t = build_transport_config(c);
    if (!t) return fail(E{E::Kind::Transport, {}, {}, std::move(t.error())});
    return std::move(*t);
  };
  // Protocol words match exactly and case-sensitively; "ss" and "any-tls" are accepted aliases.
  if (p == "shadowsocks" || p == "ss") {
    if (!c.password) return missing("password", "shadowsocks");
    // The cipher defaults to chacha20-ietf-poly1305 when absent and is not checked here.
    return node(N::Shadowsocks{c.cipher.value_or("chacha20-ietf-poly1305"), *c.password, std::nullopt});
  }
  if (p == "trojan") {
    if (!c.password) return missing("password", "trojan");
    auto t = transport();
    if (!t) return fail(std::move(t.error()));
    return node(N::Trojan{*c.password, std::move(*t)});
  }
  if (p == "vless" || p == "vmess") {
    auto uuid = trimmed_non_empty(c.uuid);
    // This Missing error reports the protocol word as written ("vless" or "vmess"), while the
    // others report a fixed name.
    if (!uuid) return missing("uuid", p);
    auto t = transport();
    if (!t) return fail(std::move(t.error()));
    if (p == "vless") return node(N::Vless{*uuid, trimmed_non_empty(c.flow), trimmed_non_empty(c.encryption), std::move(*t)});
    // VMess takes its cipher from the cipher member, falling back to "auto" when trimmed_non_empty
    // gives nothing.
    return node(N::Vmess{*uuid, trimmed_non_empty(c.cipher).value_or("auto"), std::move(*t)});
  }
  if (p == "anytls" || p == "any-tls") {
    if (!c.password) return missing("password", "anytls");
    return node(N::AnyTls{*c.password, trimmed_non_empty(c.sni), trimmed_non_empty(c.padding_scheme),
                          trimmed_non_empty(c.ca_cert_path), c.allow_insecure == true});
  }
  if (p == "zephel") {
    // Zephel requires only zephel_psk. Both key ids default to 0, the ticket id to empty, and the
    // carrier to "h2".
    if (!c.zephel_psk) return missing("zephel_psk", "zephel");
    N::Zephel z;
    z.psk = *c.zephel_psk;
    z.key_id = c.zephel_key_id.value_or(0);
    z.ticket_id = c.zephel_ticket_id.value_or("");
    z.sni = trimmed_non_empty(c.sni);
    z.path = trimmed_non_empty(c.zephel_path);
    z.ca_cert_path = trimmed_non_empty(c.ca_cert_path);
    z.allow_insecure = c.allow_insecure == true;
    z.carrier = c.zephel_carrier.value_or("h2");
    z.server_psk = trimmed_non_empty(c.zephel_server_psk);
    z.server_key_id = c.zephel_server_key_id.value_or(0);
    z.anti_fingerprint = zephel_anti_fingerprint_from_client(c);
    return node(std::move(z));
  }
  // socks5 and http carry no protocol settings of their own, only the address and port.
  if (p == "socks5") return node(N::Socks5{});
  if (p == "http") return node(N::Http{});
  // Any other word, including an empty one, is Unsupported, with the word carried in protocol.
  return fail(E{E::Kind::Unsupported, {}, p, {}});
}

std::string creation_error_text(const NodeReadError& e) {
  switch (e.kind) {
    case NodeReadError::Kind::Missing: return fmt::format("{} is required for {}", e.field, e.protocol);
    case NodeReadError::Kind::Transport: return fmt::format("invalid transport config: {}", e.detail);
    // Unsupported breaks out of the switch, so the final return also covers any kind value not
    // listed.
    case NodeReadError::Kind::Unsupported: break;
  }
  return fmt::format("unsupported protocol: {}", e.protocol);
}

Result<NodeProtocolConfig, std::string> build_node_protocol_config(const ClientConfigJson& c) {
  auto node = read_client_node(c);
  if (!node) return fail(creation_error_text(node.error()));
  // Only the protocol part of the node is kept; the address and port are dropped.
  return std::move(node->protocol);
}

}  // namespace quorb::ffi
