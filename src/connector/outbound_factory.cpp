/*
 * Turns a node's outbound settings into the forms the runtimes use: OutboundClient for the client
 * handle, a ProxyConnector for the packet runtime, and a flat string map for the CoilPath local
 * proxy. Each entry point branches on the protocol variant and shares the Shadowsocks and Zephel
 * conversions, which can fail on a bad cipher name or bad PSK hex. CoilPath is validated here, but
 * its profile file is not read; the map it produces uses the key names that
 * CoilPathLocalProxySettings::from_node_settings reads.
 */
#include "connector/outbound_factory.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "protocol/coilpath/profile.h"
#include "protocol/trojan/request.h"

namespace quorb::connector {
namespace {

using N = NodeProtocolConfig;

// The value 0 to 15 of one hex digit in either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character as a quoted literal: 'x', with escapes for quotes, backslashes
// and control characters.
std::string char_literal(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) return fmt::format("'\\u{{{:x}}}'", u);
  return fmt::format("'{}'", c);
}

bool blank(std::string_view s) { return trim_white_space(s).empty(); }
// A set but blank optional counts as absent.
bool present(const std::optional<std::string>& s) { return s && !blank(*s); }

// "IP:port" or "[IPv6]:port"; whether the address is a loopback one.
Result<bool, std::string> parse_listen_address(std::string_view text) {
  const std::string syntax = "invalid socket address syntax";
  // The port follows the last colon, so "[::1]:80" splits into "[::1]" and "80".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(syntax);
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  // The length check comes before stoul, so the value fits, and short-circuiting means stoul never
  // sees an empty or non-digit string; "65536" passes the length test and fails the range test.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535)
    return fail(syntax);
  // Only a bracketed host is tried as IPv6; "::1:80" leaves host "::1", which fails as IPv4 and so
  // fails as syntax.
  bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) {
    host = host.substr(1, host.size() - 2);
    in6_addr a{};
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return fail(syntax);
    return IN6_IS_ADDR_LOOPBACK(&a) != 0;
  }
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return fail(syntax);
  return (ntohl(a.s_addr) >> 24) == 127;
}

Result<ShadowsocksKind, std::string> shadowsocks_kind(std::string_view name, const N::Shadowsocks& ss) {
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse(ss.cipher);
  if (!cipher) return fail(std::move(cipher.error()));
  return ShadowsocksKind{{std::string(name), ss.password, *cipher}, ss.obfs};
}

Result<ZephelKind, std::string> zephel_kind(const N::Zephel& z) {
  // The PSK is the only field that is converted; a decode error gets a prefix, and the rest is
  // copied as is.
  auto key = decode_hex_key(z.psk);
  if (!key) return fail(fmt::format("invalid Zephel PSK hex: {}", key.error()));
  ZephelKind k;
  k.psk = std::move(*key);
  k.ticket_id = z.ticket_id;
  k.extra = z.carrier;
  k.carrier_authority = z.sni;
  k.carrier_path = z.path;
  k.ca_cert_path = z.ca_cert_path;
  k.server_psk = z.server_psk;
  k.key_id = z.key_id;
  k.server_key_id = z.server_key_id;
  k.allow_insecure = z.allow_insecure;
  k.anti_fingerprint = z.anti_fingerprint;
  return k;
}

ProxyConnector make_connector(std::string_view name, const OutboundNodeConfig& c, OutboundKind kind) {
  return ProxyConnector(std::string(name), ProxyConnectorConfig{c.server_addr, std::move(kind), c.server_port});
}

}  // namespace

std::string_view NodeProtocolConfig::protocol_name() const {
  static constexpr std::string_view kNames[] = {"shadowsocks", "trojan", "vless",  "vmess",   "anytls",
                                                "socks5",      "http",   "zephel", "coilpath"};
  // Indexes by the variant's alternative index, so this list must keep the order of
  // NodeProtocolConfig::value.
  return kNames[value.index()];
}

// Two digits per byte, high first: "0aFf" gives 0x0a, 0xff, and an empty string gives no bytes.
// Odd length is rejected before any digit is read, so "abc" reports the digit count, while "0g"
// reports 'g' at zero-based position 1.
Result<Bytes, std::string> decode_hex_key(std::string_view text) {
  if (text.size() % 2 != 0) return fail(std::string("Odd number of digits"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    if (hi < 0) return fail(fmt::format("Invalid character {} at position {}", char_literal(text[i]), i));
    const int lo = hex_digit(text[i + 1]);
    if (lo < 0) return fail(fmt::format("Invalid character {} at position {}", char_literal(text[i + 1]), i + 1));
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Kinds are tested one by one; whatever matches none of them is CoilPath and goes through the
// metadata builder.
Result<OutboundClient, std::string> OutboundClient::from_config(std::string_view name, const OutboundNodeConfig& c) {
  using O = OutboundClient;
  const auto& v = c.protocol.value;
  if (const auto* ss = std::get_if<N::Shadowsocks>(&v)) {
    auto kind = shadowsocks_kind(name, *ss);
    if (!kind) return fail(std::move(kind.error()));
    return O{O::Shadowsocks{std::string(name), std::move(kind->settings), std::move(kind->obfs_http)}};
  }
  if (const auto* t = std::get_if<N::Trojan>(&v))
    return O{O::Trojan{std::string(name), protocol::trojan::trojan_password_hash(t->password), t->transport}};
  if (const auto* vl = std::get_if<N::Vless>(&v)) {
    O::Vless out{std::string(name), {}, vl->flow, vl->transport};
    auto uuid = protocol::vless::parse_vless_uuid(vl->uuid);
    if (!uuid) return fail(uuid.error().to_string());
    out.uuid = *uuid;
    return O{std::move(out)};
  }
  if (const auto* vm = std::get_if<N::Vmess>(&v)) {
    O::Vmess out{std::string(name), {}, {}, vm->transport};
    auto uuid = protocol::vmess::parse_vmess_uuid(vm->uuid);
    if (!uuid) return fail(uuid.error().to_string());
    auto security = protocol::vmess::VmessSecurity::parse(vm->security);
    if (!security) return fail(security.error().to_string());
    out.uuid = *uuid;
    out.security = *security;
    return O{std::move(out)};
  }
  // AnyTls and Zephel clients wrap a whole connector built from the node's address and port.
  if (const auto* a = std::get_if<N::AnyTls>(&v)) return O{O::AnyTls{make_connector(name, c, *a)}};
  if (std::holds_alternative<N::Socks5>(v)) return O{O::Socks5{std::string(name)}};
  if (std::holds_alternative<N::Http>(v)) return O{O::Http{std::string(name)}};
  if (const auto* z = std::get_if<N::Zephel>(&v)) {
    auto kind = zephel_kind(*z);
    if (!kind) return fail(std::move(kind.error()));
    return O{O::Zephel{make_connector(name, c, std::move(*kind))}};
  }
  auto metadata = coilpath_runtime_metadata_from_node_config(c);
  if (!metadata) return fail(std::move(metadata.error()));
  return O{O::CoilPath{std::move(*metadata)}};
}

Result<ProxyConnector, std::string> proxy_connector_from_node_config(std::string_view name,
                                                                     const OutboundNodeConfig& c) {
  const auto& v = c.protocol.value;
  OutboundKind kind;
  if (const auto* ss = std::get_if<N::Shadowsocks>(&v)) {
    auto k = shadowsocks_kind(name, *ss);
    if (!k) return fail(std::move(k.error()));
    kind = std::move(*k);
  } else if (const auto* t = std::get_if<N::Trojan>(&v)) {
    kind = *t;
  } else if (const auto* vl = std::get_if<N::Vless>(&v)) {
    kind = *vl;
  } else if (const auto* vm = std::get_if<N::Vmess>(&v)) {
    kind = *vm;
  } else if (const auto* a = std::get_if<N::AnyTls>(&v)) {
    kind = *a;
  } else if (std::holds_alternative<N::Socks5>(v) || std::holds_alternative<N::Http>(v)) {
    return fail(fmt::format("{} is a local outbound and cannot back the packet runtime", c.protocol.protocol_name()));
  } else if (const auto* z = std::get_if<N::Zephel>(&v)) {
    auto k = zephel_kind(*z);
    if (!k) return fail(std::move(k.error()));
    kind = std::move(*k);
  } else {
    return fail(std::string(
        "CoilPath uses local-proxy runtime factory; use coilpath_local_proxy_runtime_factory_from_node_config()"));
  }
  return make_connector(name, c, std::move(kind));
}

// Checks run in a fixed order and the first failure is returned; the map is built only after all
// of them pass.
Result<CoilPathMetadata, std::string> coilpath_runtime_metadata_from_node_config(const OutboundNodeConfig& c) {
  const auto* cp = std::get_if<N::CoilPath>(&c.protocol.value);
  if (!cp) return fail(fmt::format("{} is not an CoilPath node config", c.protocol.protocol_name()));
  const bool has_path = present(cp->profile_path);
  const bool has_json = present(cp->profile_json);
  if (has_path && has_json) return fail(std::string("CoilPath requires exactly one of profile_path or profile_json"));
  if (!has_path && !has_json) return fail(std::string("CoilPath requires profile_path or profile_json"));
  if (has_json) {
    // Inline JSON is only parsed to check its syntax; it is neither compiled nor kept in parsed
    // form, and a profile_path file is not opened.
    auto doc = protocol::coilpath::ProfileDocument::from_json(as_bytes(*cp->profile_json));
    if (!doc) return fail(fmt::format("invalid CoilPath profile_json: {}", doc.error().to_string()));
  }
  if (blank(c.server_addr)) return fail(std::string("CoilPath requires non-empty server_addr"));
  if (c.server_port == 0) return fail(std::string("CoilPath requires non-zero server_port"));
  if (blank(cp->ca_cert_path)) return fail(std::string("CoilPath requires ca_cert_path"));
  if (blank(cp->target_meta)) return fail(std::string("CoilPath encrypted_target_meta must be non-empty opaque bytes"));
  // Compares the optional with zero, so only an explicit 0 fails; an unset value passes and is
  // left out of the map.
  if (cp->max_connections == 0u) return fail(std::string("CoilPath max_connections must be greater than zero"));

  CoilPathMetadata m;
  m["coilpath_server_host"] = c.server_addr;
  m["coilpath_server_port"] = std::to_string(c.server_port);
  m["coilpath_ca_cert_path"] = cp->ca_cert_path;
  m["coilpath_target_meta"] = cp->target_meta;
  // The source the presence test chose (a blank path never wins).
  if (has_path) {
    m["coilpath_profile_path"] = *cp->profile_path;
  } else {
    m["coilpath_profile_json"] = *cp->profile_json;
  }
  if (cp->local_listen_addr) {
    auto loopback = parse_listen_address(*cp->local_listen_addr);
    if (!loopback) return fail(fmt::format("invalid CoilPath local_listen_addr: {}", loopback.error()));
    if (!*loopback)
      return fail(std::string(
          "invalid CoilPath local_listen_addr: CoilPath ingress must listen on a loopback address"));
    m["coilpath_tcp_ingress_listen_addr"] = *cp->local_listen_addr;
  }
  // When unset, the key is left out and the local proxy settings fall back to their default count.
  if (cp->max_connections) m["coilpath_tcp_ingress_max_connections"] = std::to_string(*cp->max_connections);
  return m;
}

}  // namespace quorb::connector
