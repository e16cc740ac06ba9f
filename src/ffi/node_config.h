#pragma once
// The node's protocol and transport settings read from a client
// configuration document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "ffi/client_config.h"
#include "protocol/shadowsocks/obfs_http.h"
#include "transport/transport_config.h"

namespace quorb::ffi {

using transport::TrojanRealityConfig;
using transport::TrojanTransportConfig;

struct NodeProtocolConfig {
  struct Shadowsocks {
    std::string cipher;
    std::string password;
    std::optional<protocol::shadowsocks::ObfsHttpConfig> obfs;
  };
  struct Trojan {
    std::string password;
    std::optional<TrojanTransportConfig> transport;
  };
  struct Vless {
    std::string uuid;
    std::optional<std::string> flow;
    std::optional<std::string> encryption;
    std::optional<TrojanTransportConfig> transport;
  };
  struct Vmess {
    std::string uuid;
    std::string security;
    std::optional<TrojanTransportConfig> transport;
  };
  struct AnyTls {
    std::string password;
    std::optional<std::string> sni;
    std::optional<std::string> padding_scheme;
    std::optional<std::string> ca_cert_path;
    bool allow_insecure = false;
  };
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

// REALITY defaults of a client document: fingerprint "chrome", key share "x25519".
TrojanRealityConfig client_reality_defaults();

// The transport settings, or none when the document asks for none; the
// failure text is bare (callers add their prefix).
Result<std::optional<TrojanTransportConfig>, std::string> build_transport_config(const ClientConfigJson& config);

// The protocol step of client creation.
Result<NodeProtocolConfig, std::string> build_node_protocol_config(const ClientConfigJson& config);

}  // namespace quorb::ffi
