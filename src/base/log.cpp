#include "base/log.h"

#include <spdlog/spdlog.h>

namespace quorb {

std::shared_ptr<spdlog::logger> named_logger(const char* name) {
  if (auto l = spdlog::get(name)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    if (auto other = spdlog::get(name)) return other;  // registered meanwhile
  }
  return l;
}

std::shared_ptr<spdlog::logger> proxy_stream_logger() { return named_logger(kProxyStreamLogTarget); }

}  // namespace quorb
