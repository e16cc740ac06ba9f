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

// Why a client document's node could not be read. Client creation and the
// connector builder word it each their own way.
struct NodeReadError {
  enum class Kind : std::uint8_t { Missing, Transport, Unsupported };
  Kind kind;
  std::string field;     // Missing: "password", "uuid" or "zephel_psk"
  std::string protocol;  // Missing: "shadowsocks", "trojan", ...; Unsupported: the document's word
  std::string detail;    // Transport: the transport build's text
};

// The one reading of a client document's node: address, port and protocol
// settings as given (the Shadowsocks method and the Zephel key unchecked).
Result<connector::OutboundNodeConfig, NodeReadError> read_client_node(const ClientConfigJson& config);

// Client creation's wording of a read failure: "password is required for
// trojan", "invalid transport config: {}", "unsupported protocol: {}".
std::string creation_error_text(const NodeReadError& error);

// The protocol step of client creation: read_client_node with creation's texts.
Result<NodeProtocolConfig, std::string> build_node_protocol_config(const ClientConfigJson& config);

}  // namespace quorb::ffi
