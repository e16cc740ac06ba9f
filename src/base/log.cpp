#include "base/log.h"

#include <atomic>
#include <mutex>

#include <spdlog/spdlog.h>

namespace quorb {
namespace {

struct DefaultLog {
  std::mutex mutex;  // keeps spdlog's default and the held one the same
  std::atomic<std::shared_ptr<spdlog::logger>> logger{spdlog::default_logger()};
};

DefaultLog& held_default() {
  static auto* held = new DefaultLog;
  return *held;
}

}  // namespace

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

const std::shared_ptr<spdlog::logger>& proxy_stream_logger() {
  static const auto* logger = new std::shared_ptr<spdlog::logger>(named_logger(kProxyStreamLogTarget));
  return *logger;
}

std::shared_ptr<spdlog::logger> default_log() { return held_default().logger.load(); }

void set_default_log(std::shared_ptr<spdlog::logger> logger) {
  auto& held = held_default();
  std::lock_guard lock(held.mutex);
  spdlog::set_default_logger(logger);
  held.logger.store(std::move(logger));
}

}  // namespace quorb
