#pragma once
// The node's protocol and transport settings read from a client
// configuration document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "connector/outbound_config.h"
#include "ffi/client_config.h"
#include "protocol/shadowsocks/obfs_http.h"
#include "transport/transport_config.h"

namespace quorb::ffi {

using transport::TrojanRealityConfig;
using transport::TrojanTransportConfig;

using connector::NodeProtocolConfig;

// REALITY defaults of a client document: fingerprint "chrome", key share "x25519".
TrojanRealityConfig client_reality_defaults();

// The transport settings, or none when the document asks for none; the
// failure text is bare (callers add their prefix).
Result<std::optional<TrojanTransportConfig>, std::string> build_transport_config(const ClientConfigJson& config);

// The Zephel anti-fingerprint profile of a client document.
std::optional<protocol::zephel::ZephelAntiFingerprint> zephel_anti_fingerprint_from_client(const ClientConfigJson& config);

// The protocol step of client creation.
Result<NodeProtocolConfig, std::string> build_node_protocol_config(const ClientConfigJson& config);

}  // namespace quorb::ffi
