#pragma once
// A mobile node turned into the dial settings of its protocol: the one
// conversion behind the service's outbound client, the local proxy's and
// the packet runtime's connectors.
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/node_config.h"
#include "config/quorb_error.h"
#include "connector/outbound_config.h"

namespace quorb::service {

using MobileOutboundConfig = connector::OutboundNodeConfig;

// Errors (source "mobile.service"): "config.missing_node_credential" and
// "config.unsupported_protocol" (the protocol text compares exactly).
Result<MobileOutboundConfig, config::QuorbError> to_outbound_config(const config::QuorbMobileNodeConfig& node);

// The trimmed value, or "node '{tag}' protocol '{protocol}' is missing required {field}".
Result<std::string, config::QuorbError> require_node_credential(const std::optional<std::string>& value,
                                                                std::string_view field, std::string_view protocol,
                                                                std::string_view tag);

}  // namespace quorb::service
