#pragma once
// The outbound factories: a configured node turned into what dials it. They
// validate and copy only (no dial, no file read). Failures are the bare
// message; callers show it as "protocol error: {}".
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "connector/outbound_config.h"
#include "connector/proxy_connector.h"
#include "protocol/shadowsocks/cipher.h"
#include "protocol/vless/request.h"
#include "protocol/vmess/request.h"

namespace quorb::connector {

// The CoilPath runtime map (key to text, ordered by key).
using CoilPathMetadata = std::map<std::string, std::string>;

struct OutboundClient {
  struct Shadowsocks {
    std::string node_name;
    protocol::shadowsocks::ShadowsocksSettings settings;
    std::optional<protocol::shadowsocks::ObfsHttpConfig> obfs;
  };
  struct Trojan {
    std::string node_name;
    std::string key;  // lowercase hex SHA-224 of the password
    std::optional<TrojanTransportConfig> transport;
  };
  struct Vless {
    std::string node_name;
    protocol::vless::VlessUuid uuid{};
    std::optional<std::string> flow;
    std::optional<TrojanTransportConfig> transport;
  };
  struct Vmess {
    std::string node_name;
    protocol::vmess::VmessUuid uuid{};
    protocol::vmess::VmessSecurity security;
    std::optional<TrojanTransportConfig> transport;
  };
  struct AnyTls {
    ProxyConnector connector;
  };
  struct Socks5 {
    std::string node_name;
  };
  struct Http {
    std::string node_name;
  };
  struct Zephel {
    ProxyConnector connector;
  };
  struct CoilPath {
    CoilPathMetadata metadata;
  };

  std::variant<Shadowsocks, Trojan, Vless, Vmess, AnyTls, Socks5, Http, Zephel, CoilPath> value;

  static Result<OutboundClient, std::string> from_config(std::string_view node_name, const OutboundNodeConfig& config);
};

Result<ProxyConnector, std::string> proxy_connector_from_node_config(std::string_view node_name,
                                                                     const OutboundNodeConfig& config);

Result<CoilPathMetadata, std::string> coilpath_runtime_metadata_from_node_config(const OutboundNodeConfig& config);

// Hexadecimal text (either case, even length) to bytes; the failure is the
// reason: "Odd number of digits" or "Invalid character 'c' at position n".
Result<Bytes, std::string> decode_hex_key(std::string_view text);

}  // namespace quorb::connector
