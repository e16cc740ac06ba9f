#pragma once
// The transport settings of a Trojan, VLESS or VMess node: the kind names,
// the defaults and the check of the REALITY block, in one place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/config.h"

namespace quorb::transport {

enum class TransportKind : std::uint8_t { Tcp = 0, WebSocket = 1, Http2 = 2, Grpc = 3, HttpUpgrade = 4, SplitHttp = 5 };

// The node's REALITY block. Its fingerprint defaults to "chrome" here, while
// the connector's REALITY options (tls::RealityClientOptions) leave it empty,
// which the profile table also reads as chrome: each entry point keeps the
// default of its own settings.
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

// Trimmed and lower-cased: "" / "tcp" / "raw", "ws" / "websocket", "h2" /
// "http" / "http2", "grpc", "httpupgrade" / "http_upgrade", "splithttp" /
// "split_http" / "xhttp". Otherwise "unsupported trojan transport kind '{}'".
Result<TransportKind, std::string> parse_transport_kind(std::string_view name);

// "tcp", "ws", "h2", "grpc", "httpupgrade" or "splithttp".
std::string_view transport_kind_label(TransportKind kind);

// The fingerprint keyword that selects the TLS engine's own ClientHello profile.
inline constexpr std::string_view kOwnTlsProfileName = tls::kEngineProfileName;

std::string default_reality_fingerprint();  // "chrome"
std::string default_reality_keyshare();     // "auto"

// The REALITY block's problems, in check order; empty when valid.
std::vector<std::string> validate_reality(const TrojanRealityConfig& config);

}  // namespace quorb::transport
