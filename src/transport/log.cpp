/*
 * Builds the transport logger on the first call and reuses any logger already registered under the
 * target name.
 */
#include "transport/log.h"

#include <spdlog/spdlog.h>

namespace quorb::transport {

spdlog::logger& proxy_stream_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get(kProxyStreamLogTarget)) return existing;
    auto base = spdlog::default_logger();
    // A new logger shares the default logger's sinks and copies its level only once, at creation.
    auto made = std::make_shared<spdlog::logger>(kProxyStreamLogTarget, base->sinks().begin(), base->sinks().end());
    made->set_level(base->level());
    spdlog::register_logger(made);
    return made;
  }();
  return *logger;
}

}  // namespace quorb::transport
