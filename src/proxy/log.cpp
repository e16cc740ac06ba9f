#include "proxy/log.h"

#include <spdlog/spdlog.h>

namespace quorb::proxy {

spdlog::logger& local_proxy_log() {
  // Never destroyed: runtime threads may still log while the process exits.
  static const auto* logger = new std::shared_ptr<spdlog::logger>([] {
    if (auto l = spdlog::get(kLocalProxyLogTarget)) return l;
    auto def = spdlog::default_logger();
    auto l = std::make_shared<spdlog::logger>(kLocalProxyLogTarget, def->sinks().begin(), def->sinks().end());
    l->set_level(def->level());
    try {
      spdlog::register_logger(l);
    } catch (const spdlog::spdlog_ex&) {
      if (auto other = spdlog::get(kLocalProxyLogTarget)) return other;  // registered meanwhile
    }
    return l;
  }());
  return **logger;
}

}  // namespace quorb::proxy
