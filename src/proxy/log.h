#pragma once
// The logger of the local proxy's lines (target "quorb_local_proxy").
#include <memory>

#include <spdlog/logger.h>

namespace quorb::proxy {

inline constexpr const char* kLocalProxyLogTarget = "quorb_local_proxy";

// The registered logger of that name; made from the default logger's sinks
// when nobody registered one.
spdlog::logger& local_proxy_log();

}  // namespace quorb::proxy
