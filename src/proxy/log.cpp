#include "proxy/log.h"

#include <spdlog/spdlog.h>

namespace quorb::proxy {
namespace {

// Never destroyed: runtime threads may still log while the process exits.
spdlog::logger& keep(std::shared_ptr<spdlog::logger> l) { return **new std::shared_ptr<spdlog::logger>(std::move(l)); }

spdlog::logger& named_logger(const char* name) {
  if (auto l = spdlog::get(name)) return keep(std::move(l));
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    if (auto other = spdlog::get(name)) l = std::move(other);  // registered meanwhile
  }
  return keep(std::move(l));
}

}  // namespace

spdlog::logger& local_proxy_log() {
  static spdlog::logger& logger = named_logger(kLocalProxyLogTarget);
  return logger;
}

spdlog::logger& proxy_stream_log() {
  static spdlog::logger& logger = named_logger(kProxyStreamLogTarget);
  return logger;
}

}  // namespace quorb::proxy
