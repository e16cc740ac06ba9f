#pragma once
// The names of the transport kinds shared by Trojan, VLESS and VMess nodes,
// and the check of the REALITY sub-block.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/config.h"
#include "transport/transport_config.h"

namespace quorb::protocol::trojan {

// How names of the node settings compare: trimmed, ASCII letters lower-cased.
std::string normalize_name(std::string_view text);

using transport::TransportKind;
using transport::TrojanRealityConfig;
using transport::TrojanTransportConfig;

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

}  // namespace quorb::protocol::trojan
