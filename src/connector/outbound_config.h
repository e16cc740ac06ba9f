#pragma once
// A node's outbound settings as the client handle and the service read them
// from their documents: the input of the outbound factories.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connector/outbound_kind.h"
#include "protocol/shadowsocks/obfs_http.h"
#include "transport/transport_config.h"

namespace quorb::connector {

using transport::TrojanTransportConfig;

struct NodeProtocolConfig {
  struct Shadowsocks {
    std::string cipher;
    std::string password;
    std::optional<protocol::shadowsocks::ObfsHttpConfig> obfs;
  };
  // The connector kinds' own fields: copied as they are.
  using Trojan = TrojanKind;
  using Vless = VlessKind;
  using Vmess = VmessKind;
  using AnyTls = AnyTlsKind;
  struct Socks5 {};
  struct Http {};
  struct Zephel {
    std::string psk;
    std::uint32_t key_id = 0;
    std::string ticket_id;
    std::optional<std::string> sni;
    std::optional<std::string> path;
    std::optional<std::string> ca_cert_path;
    std::string carrier;
    std::optional<std::string> server_psk;
    std::uint32_t server_key_id = 0;
    bool allow_insecure = false;
    std::optional<protocol::zephel::ZephelAntiFingerprint> anti_fingerprint;
  };
  struct CoilPath {
    std::optional<std::uint64_t> max_connections;
    std::string ca_cert_path;
    std::string target_meta;
    std::optional<std::string> profile_path;
    std::optional<std::string> profile_json;
    std::optional<std::string> local_listen_addr;
  };

  std::variant<Shadowsocks, Trojan, Vless, Vmess, AnyTls, Socks5, Http, Zephel, CoilPath> value;

  // "shadowsocks", "trojan", "vless", "vmess", "anytls", "socks5", "http",
  // "zephel" or "coilpath".
  std::string_view protocol_name() const;
};

struct OutboundNodeConfig {
  std::string server_addr;
  NodeProtocolConfig protocol;
  std::uint16_t server_port = 0;
};

}  // namespace quorb::connector
