#pragma once
// Lines of the "quorb_proxy_stream" logger, captured while a test runs.
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace quorb::test {

// One distributing sink per logger, attached once and kept: a logger's own
// sink list is not safe to change while other threads log through it.
inline std::shared_ptr<spdlog::sinks::dist_sink_mt> log_capture_hub(const std::shared_ptr<spdlog::logger>& logger) {
  static std::mutex mutex;
  static std::map<spdlog::logger*, std::shared_ptr<spdlog::sinks::dist_sink_mt>> hubs;
  std::lock_guard lock(mutex);
  auto& hub = hubs[logger.get()];
  if (!hub) {
    hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    logger->sinks().push_back(hub);
  }
  return hub;
}

// Collects the lines of a logger (the proxy stream logger unless named) at
// debug level while alive, each as "<target> [<level>] <message>".
class LogCapture {
 public:
  LogCapture() : LogCapture(proxy_stream_logger()) {}
  explicit LogCapture(std::shared_ptr<spdlog::logger> logger)
      : logger_(std::move(logger)),
        hub_(log_capture_hub(logger_)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)),
        level_(logger_->level()) {
    sink_->set_pattern("%n [%l] %v");
    hub_->add_sink(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    hub_->remove_sink(sink_);
    logger_->set_level(level_);
  }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out)
      if (l.ends_with('\n')) l.pop_back();
    return out;
  }
  // The lines holding needle, once there is one (or after about 2 s).
  std::vector<std::string> wait_for(std::string_view needle) const {
    for (int i = 0; i < 100; ++i) {
      std::vector<std::string> found;
      for (auto& l : lines())
        if (l.find(needle) != std::string::npos) found.push_back(l);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> hub_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace quorb::test
