#pragma once
// Node endpoints as host routes: IPv4 literals become /32 routes, host names
// are listed for the app to resolve first.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/node_config.h"

namespace quorb::config {

// Trimmed of white space; an IPv4 literal gives "a.b.c.d/32", anything else none.
std::optional<std::string> ipv4_host_route(std::string_view text);

// For each node in order: its server_addr, then its reality_server_addr when
// present; trimmed; empty ones and IP literals (either family) left out.
std::vector<std::string> node_endpoint_hostnames(const std::vector<QuorbMobileNodeConfig>& nodes);

}  // namespace quorb::config
