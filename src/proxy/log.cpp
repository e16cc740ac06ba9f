#include "proxy/log.h"

#include <spdlog/spdlog.h>

#include "tls/log.h"

namespace quorb::proxy {
namespace {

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

}  // namespace

// Never destroyed: runtime threads may still log while the process exits.
spdlog::logger& local_proxy_log() {
  static const auto* logger = new std::shared_ptr<spdlog::logger>(named_logger(kLocalProxyLogTarget));
  return **logger;
}

spdlog::logger& proxy_stream_log() {
  static const auto* logger = new std::shared_ptr<spdlog::logger>(tls::proxy_stream_logger());
  return **logger;
}

}  // namespace quorb::proxy
