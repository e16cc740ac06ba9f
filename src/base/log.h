#pragma once
// The logger of the outbound connector's lines (target "quorb_proxy_stream")
// and the shared way to find or make a logger by name.
#include <memory>

#include <spdlog/logger.h>

namespace quorb {

inline constexpr const char* kProxyStreamLogTarget = "quorb_proxy_stream";

// The registered logger of that name; made from the default logger's sinks
// when nobody registered one.
std::shared_ptr<spdlog::logger> named_logger(const char* name);
std::shared_ptr<spdlog::logger> proxy_stream_logger();

}  // namespace quorb
