#pragma once
// The dialling connector of a client's node, with the texts of the exports
// that start a local proxy or a TUN engine.
#include <string>
#include <string_view>

#include "base/result.h"
#include "connector/outbound_factory.h"
#include "connector/proxy_connector.h"
#include "ffi/client_config.h"

namespace quorb::ffi {

// The node's connector: the Shadowsocks method and the Zephel key checked
// with these texts, then the outbound factory. SOCKS5 and HTTP nodes have
// none ("protocol {} does not support proxy connector").
Result<connector::ProxyConnector, std::string> node_connector(std::string_view tag,
                                                              const connector::OutboundNodeConfig& node);

// A document's node read (read_client_node) and made a connector.
Result<connector::ProxyConnector, std::string> build_protocol_config(const ClientConfigJson& config);

using connector::decode_hex_key;

}  // namespace quorb::ffi
