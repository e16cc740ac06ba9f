#pragma once
// Loggers that stay usable while the process exits: named loggers held
// outside spdlog's registry, the logger of the outbound connector's lines
// (target "quorb_proxy_stream") and the default logger. Runtime threads may
// still log after main returned, once spdlog's registry is destroyed.
#include <memory>

#include <spdlog/logger.h>

namespace quorb {

inline constexpr const char* kProxyStreamLogTarget = "quorb_proxy_stream";

// The registered logger of that name; made from the default logger's sinks
// and registered when nobody registered one. Once spdlog's registry is gone,
// an unregistered logger on the default log's sinks.
std::shared_ptr<spdlog::logger> named_logger(const char* name);

// named_logger's answer for that name, held from the first call on and never
// destroyed; every call with the name gives the same one, which stays the
// registered logger (spdlog::set_level reaches it). Each call takes a lock:
// code that logs per line keeps the reference,
//   static const auto& logger = held_logger(kTarget);
const std::shared_ptr<spdlog::logger>& held_logger(const char* name);

const std::shared_ptr<spdlog::logger>& proxy_stream_logger();

// The default logger for lines from runtime threads, held outside spdlog's
// registry and never destroyed. set_default_log replaces it and spdlog's
// default together; the log set-up installs its logger through it.
std::shared_ptr<spdlog::logger> default_log();
void set_default_log(std::shared_ptr<spdlog::logger> logger);

}  // namespace quorb
