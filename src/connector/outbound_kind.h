#pragma once
// The protocol of one outbound node with its settings.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "protocol/shadowsocks/cipher.h"
#include "protocol/shadowsocks/obfs_http.h"
#include "protocol/zephel/auth.h"
#include "transport/transport_config.h"

namespace quorb::connector {

using transport::TrojanTransportConfig;

struct RawTcp {};

struct RawTcpTarget {
  Bytes target_prefix;
};

struct ShadowsocksKind {
  protocol::shadowsocks::ShadowsocksSettings settings;
  // Carried with the node; no connect path applies it.
  std::optional<protocol::shadowsocks::ObfsHttpConfig> obfs_http;
};

struct TrojanKind {
  std::string password;
  std::optional<TrojanTransportConfig> transport;
};

struct VlessKind {
  std::string uuid;
  std::optional<std::string> flow;
  std::optional<std::string> encryption;
  std::optional<TrojanTransportConfig> transport;
};

struct VmessKind {
  std::string uuid;
  std::string security;
  std::optional<TrojanTransportConfig> transport;
};

struct AnyTlsKind {
  std::string password;
  std::optional<std::string> sni;
  std::optional<std::string> padding_scheme;
  std::optional<std::string> ca_cert_path;
  bool allow_insecure = false;
};

struct ZephelKind {
  Bytes psk;
  std::string ticket_id;
  std::string extra;
  std::optional<std::string> carrier_authority;
  std::optional<std::string> carrier_path;
  std::optional<std::string> ca_cert_path;
  std::optional<protocol::zephel::ZephelAntiFingerprint> anti_fingerprint;
  std::optional<std::string> server_psk;
  std::uint32_t key_id = 0;
  std::uint32_t server_key_id = 0;
  bool allow_insecure = false;
};

// The index of each alternative is its place in the log-name table.
using OutboundKind =
    std::variant<RawTcp, RawTcpTarget, ShadowsocksKind, TrojanKind, VlessKind, VmessKind, AnyTlsKind, ZephelKind>;

// "rawtcp", "rawtcp-target", "shadowsocks", "trojan", "vless", "vmess",
// "anytls", "zephel".
std::string_view protocol_name(const OutboundKind& kind);

}  // namespace quorb::connector
