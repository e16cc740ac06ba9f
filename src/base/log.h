#pragma once
// The logger of the outbound connector's lines (target "quorb_proxy_stream")
// and the default logger, both safe to use while the process exits, and the
// shared way to find or make a logger by name.
#include <memory>

#include <spdlog/logger.h>

namespace quorb {

inline constexpr const char* kProxyStreamLogTarget = "quorb_proxy_stream";

// The registered logger of that name; made from the default logger's sinks
// when nobody registered one. Each call looks in spdlog's registry, which is
// destroyed at process exit: code that may run on a runtime thread keeps the
// logger in a holder that is never destroyed instead of calling this per line.
std::shared_ptr<spdlog::logger> named_logger(const char* name);
// Held from the first call on and never destroyed, so threads still logging
// while the process exits find it. It stays the registered logger of its name
// (spdlog::set_level reaches it).
const std::shared_ptr<spdlog::logger>& proxy_stream_logger();

// The default logger for lines from runtime threads, held outside spdlog's
// registry and never destroyed. set_default_log replaces it and spdlog's
// default together; the log set-up installs its logger through it.
std::shared_ptr<spdlog::logger> default_log();
void set_default_log(std::shared_ptr<spdlog::logger> logger);

}  // namespace quorb
