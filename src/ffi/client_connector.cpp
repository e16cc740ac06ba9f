#include "ffi/client_connector.h"

#include <fmt/format.h>

#include "base/text.h"
#include "ffi/node_config.h"

namespace quorb::ffi {
namespace {

using protocol::shadowsocks::ShadowsocksCipher;

}  // namespace

Result<connector::ProxyConnector, std::string> build_protocol_config(const ClientConfigJson& c) {
  const std::string& p = c.protocol;
  auto transport = [&]() -> Result<std::optional<TrojanTransportConfig>, std::string> {
    auto t = build_transport_config(c);
    if (!t) return fail(fmt::format("invalid transport: {}", t.error()));
    return t;
  };
  connector::OutboundKind kind;
  if (p == "shadowsocks" || p == "ss") {
    if (!c.password) return fail(std::string("password required for shadowsocks"));
    const std::string method = normalize_name(c.cipher.value_or("chacha20-ietf-poly1305"));
    auto cipher = ShadowsocksCipher::parse(method);
    if (!cipher) return fail(fmt::format("unsupported shadowsocks cipher '{}'", method));
    kind = connector::ShadowsocksKind{{c.tag, *c.password, *cipher}, std::nullopt};
  } else if (p == "trojan") {
    if (!c.password) return fail(std::string("password required for trojan"));
    auto t = transport();
    if (!t) return fail(std::move(t.error()));
    kind = connector::TrojanKind{*c.password, std::move(*t)};
  } else if (p == "vless" || p == "vmess") {
    auto uuid = trimmed_non_empty(c.uuid);
    if (!uuid) return fail(fmt::format("uuid required for {}", p));
    auto t = transport();
    if (!t) return fail(std::move(t.error()));
    if (p == "vless") {
      kind = connector::VlessKind{*uuid, trimmed_non_empty(c.flow), trimmed_non_empty(c.encryption), std::move(*t)};
    } else {
      kind = connector::VmessKind{*uuid, trimmed_non_empty(c.cipher).value_or("auto"), std::move(*t)};
    }
  } else if (p == "anytls" || p == "any-tls") {
    if (!c.password) return fail(std::string("password required for anytls"));
    kind = connector::AnyTlsKind{*c.password, trimmed_non_empty(c.sni), trimmed_non_empty(c.padding_scheme),
                                 trimmed_non_empty(c.ca_cert_path), c.allow_insecure == true};
  } else if (p == "zephel") {
    if (!c.zephel_psk) return fail(std::string("zephel_psk required for zephel"));
    auto key = decode_hex_key(*c.zephel_psk);
    if (!key) return fail(fmt::format("zephel_psk is not valid hex: {}", key.error()));
    connector::ZephelKind z;
    z.psk = std::move(*key);
    z.key_id = c.zephel_key_id.value_or(0);
    z.ticket_id = c.zephel_ticket_id.value_or("");
    z.carrier_authority = trimmed_non_empty(c.sni);
    z.carrier_path = trimmed_non_empty(c.zephel_path);
    z.ca_cert_path = trimmed_non_empty(c.ca_cert_path);
    z.server_psk = trimmed_non_empty(c.zephel_server_psk);
    z.server_key_id = c.zephel_server_key_id.value_or(0);
    z.allow_insecure = c.allow_insecure == true;
    z.extra = c.zephel_carrier.value_or("h2");
    z.anti_fingerprint = zephel_anti_fingerprint_from_client(c);
    kind = std::move(z);
  } else {
    return fail(fmt::format("protocol {} does not support proxy connector", p));
  }
  return connector::ProxyConnector(c.tag, connector::ProxyConnectorConfig{c.server_addr, std::move(kind), c.server_port});
}

}  // namespace quorb::ffi
