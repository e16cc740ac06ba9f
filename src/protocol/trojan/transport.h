#pragma once
// The transport block shared by Trojan, VLESS and VMess nodes: the transport
// kind with its names, and the REALITY sub-block with its check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorb::protocol::trojan {

// White space trimmed from both ends.
std::string_view trim_space(std::string_view text);
// How names of the node settings compare: trimmed, ASCII letters lower-cased.
std::string normalize_name(std::string_view text);

class TransportKind {
 public:
  enum Value : std::uint8_t { Tcp = 0, WebSocket = 1, Http2 = 2, Grpc = 3, HttpUpgrade = 4, SplitHttp = 5 };

  constexpr TransportKind(Value v = Tcp) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // Trimmed and lower-cased: "" / "tcp" / "raw", "ws" / "websocket", "h2" /
  // "http" / "http2", "grpc", "httpupgrade" / "http_upgrade", "splithttp" /
  // "split_http" / "xhttp". Otherwise "unsupported trojan transport kind '{}'".
  static Result<TransportKind, std::string> parse(std::string_view name);

  // "tcp", "ws", "h2", "grpc", "httpupgrade" or "splithttp".
  std::string_view label() const;

 private:
  Value value_;
};

// The fingerprint keyword that selects the TLS engine's own ClientHello profile.
inline constexpr std::string_view kOwnTlsProfileName = "quorb";

std::string default_reality_fingerprint();  // "chrome"
std::string default_reality_keyshare();     // "auto"

struct TrojanRealityConfig {
  std::string server_name;
  std::string public_key;  // base64 of 32 bytes
  std::string short_id;    // hex, at most 16 digits
  std::string fingerprint = default_reality_fingerprint();
  std::string keyshare = default_reality_keyshare();
  std::optional<std::string> spider_x;

  // Every problem, in check order; empty when valid.
  std::vector<std::string> validate() const;

  bool operator==(const TrojanRealityConfig&) const = default;
};

struct TrojanTransportConfig {
  TransportKind transport;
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

  bool operator==(const TrojanTransportConfig&) const = default;
};

}  // namespace quorb::protocol::trojan
