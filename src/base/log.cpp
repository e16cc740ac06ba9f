#include "base/log.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace quorb {
namespace {

// Never destroyed, like everything it holds.
struct LogState {
  std::mutex mutex;  // keeps spdlog's default and the held one the same; guards the members below
  std::atomic<std::shared_ptr<spdlog::logger>> default_logger{spdlog::default_logger()};
  bool registry_gone = false;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> held;  // nodes never move
};

// Made right after spdlog's registry, so destroyed right before it: from
// then on nothing here touches the registry.
struct RegistryWatch {
  LogState& state;
  ~RegistryWatch() {
    std::lock_guard lock(state.mutex);
    state.registry_gone = true;
  }
};

LogState& log_state() {
  static auto* state = new LogState;  // its default logger makes spdlog's registry
  static RegistryWatch watch{*state};
  return *state;
}

std::shared_ptr<spdlog::logger> named_logger_locked(LogState& state, const char* name) {
  if (state.registry_gone) {
    auto def = state.default_logger.load();
    auto l = std::make_shared<spdlog::logger>(name, def->sinks().begin(), def->sinks().end());
    l->set_level(def->level());
    return l;
  }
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

std::shared_ptr<spdlog::logger> named_logger(const char* name) {
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  return named_logger_locked(state, name);
}

const std::shared_ptr<spdlog::logger>& held_logger(const char* name) {
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  auto it = state.held.find(std::string_view(name));
  if (it == state.held.end()) it = state.held.emplace(name, named_logger_locked(state, name)).first;
  return it->second;
}

const std::shared_ptr<spdlog::logger>& proxy_stream_logger() {
  static const auto& logger = held_logger(kProxyStreamLogTarget);
  return logger;
}

std::shared_ptr<spdlog::logger> default_log() { return log_state().default_logger.load(); }

void set_default_log(std::shared_ptr<spdlog::logger> logger) {
  auto& state = log_state();
  std::lock_guard lock(state.mutex);
  if (!state.registry_gone) spdlog::set_default_logger(logger);
  state.default_logger.store(std::move(logger));
}

}  // namespace quorb
