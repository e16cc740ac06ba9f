/*
 * Returns the logger registered for proxy streams, or creates one with the default logger's sinks
 * and level and registers it. If another caller registers the name first, that caller's logger is
 * returned instead.
 */
#include "tls/log.h"

#include <spdlog/spdlog.h>

namespace quorb::tls {

std::shared_ptr<spdlog::logger> proxy_stream_logger() {
  if (auto l = spdlog::get(kProxyStreamLogTarget)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(kProxyStreamLogTarget, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    if (auto other = spdlog::get(kProxyStreamLogTarget)) return other;  // registered meanwhile
  }
  return l;
}

}  // namespace quorb::tls
