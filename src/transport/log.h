#pragma once
// The logger of the transport stack: target "quorb_proxy_stream". It writes
// to the sinks of the process-wide default logger unless given its own.
#include <spdlog/logger.h>

#include <memory>

namespace quorb::transport {

inline constexpr const char* kProxyStreamLogTarget = "quorb_proxy_stream";

spdlog::logger& proxy_stream_log();

}  // namespace quorb::transport
