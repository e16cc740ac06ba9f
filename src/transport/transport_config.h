#pragma once
// The transport settings of a Trojan, VLESS or VMess node, as the transport
// stack reads them. Reading them from documents and checking the REALITY
// block belong to the configuration and protocol layers.
#include <cstdint>
#include <optional>
#include <string>

namespace quorb::transport {

enum class TransportKind : std::uint8_t { Tcp = 0, WebSocket = 1, Http2 = 2, Grpc = 3, HttpUpgrade = 4, SplitHttp = 5 };

struct TrojanRealityConfig {
  std::string server_name;
  std::string public_key;
  std::string short_id;
  std::string fingerprint = "chrome";
  std::string keyshare = "auto";
  std::optional<std::string> spider_x;
};

struct TrojanTransportConfig {
  TransportKind transport = TransportKind::Tcp;
  bool tls_enabled = false;
  std::optional<std::string> ws_host;
  std::optional<std::string> ws_path;
  std::optional<std::string> grpc_service_name;
  std::optional<std::string> tls_sni;
  std::optional<std::string> tls_alpn;  // comma-separated
  std::optional<std::string> tls_fingerprint;
  bool disable_sni = false;
  bool allow_insecure = false;
  std::optional<std::string> ca_cert_path;
  std::optional<TrojanRealityConfig> reality;
};

}  // namespace quorb::transport
