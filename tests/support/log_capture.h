#pragma once
// Lines of the "quorb_proxy_stream" logger, captured while a test runs.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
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

// Counts the lines of a logger (at info level and above) holding needle,
// while alive.
class LineCount {
 public:
  LineCount(std::shared_ptr<spdlog::logger> logger, std::string needle)
      : logger_(std::move(logger)),
        hub_(log_capture_hub(logger_)),
        sink_(std::make_shared<Sink>(std::move(needle))),
        level_(logger_->level()) {
    hub_->add_sink(sink_);
    if (level_ > spdlog::level::info) logger_->set_level(spdlog::level::info);
  }
  ~LineCount() {
    hub_->remove_sink(sink_);
    logger_->set_level(level_);
  }
  std::size_t count() const { return sink_->count.load(); }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::string n) : needle(std::move(n)) {}
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.payload.data(), msg.payload.size()).find(needle) != std::string_view::npos) ++count;
    }
    void flush_() override {}
    const std::string needle;
    std::atomic<std::size_t> count{0};
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> hub_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace quorb::test
