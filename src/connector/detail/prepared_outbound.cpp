#include "connector/detail/prepared_outbound.h"

#include "protocol/trojan/request.h"

namespace quorb::connector::detail {

PreparedOutbound PreparedOutbound::make(const std::string& name, const OutboundKind& kind) {
  PreparedOutbound p;
  std::visit(
      [&](const auto& k) {
        if constexpr (requires { k.transport; })
          if (k.transport && k.transport->reality) p.reality = transport::PreparedReality::make(*k.transport);
      },
      kind);
  if (const auto* s = std::get_if<ShadowsocksKind>(&kind)) {
    auto keys = protocol::shadowsocks::ShadowsocksKeys::derive(s->settings);
    p.shadowsocks_keys = keys ? net::ConnectorResult<protocol::shadowsocks::ShadowsocksKeys>(std::move(*keys))
                              : std::unexpected(net::ConnectorError::handshake(keys.error().to_string()));
  } else if (const auto* t = std::get_if<TrojanKind>(&kind)) {
    p.trojan_key = protocol::trojan::trojan_password_hash(t->password);
  } else if (const auto* v = std::get_if<VlessKind>(&kind)) {
    auto id = protocol::vless::parse_vless_uuid(v->uuid);
    p.vless_uuid = id ? net::ConnectorResult<protocol::vless::VlessUuid>(*id)
                      : std::unexpected(net::ConnectorError::handshake(id.error().to_string()));
    p.vision_id = parse_vision_uuid(v->uuid);
    p.vless_encryption = parse_vless_encryption(v->encryption);
  } else if (const auto* m = std::get_if<VmessKind>(&kind)) {
    auto id = protocol::vmess::parse_vmess_uuid(m->uuid);
    if (!id) {
      p.vmess = std::unexpected(net::ConnectorError::handshake(id.error().to_string()));
    } else if (auto security = protocol::vmess::VmessSecurity::parse(m->security); !security) {
      p.vmess = std::unexpected(net::ConnectorError::handshake(security.error().to_string()));
    } else {
      p.vmess = protocol::vmess::VmessSettings{name, *id, *security};
    }
  }
  return p;
}

}  // namespace quorb::connector::detail
