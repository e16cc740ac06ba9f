// Sets up the log file from the environment, then logs one record per level
// and `count` info records of `length` bytes: log_probe [count [length]].
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "ffi/log_setup.h"

int main(int argc, char** argv) {
  quorb::ffi::ensure_logger();
  quorb::ffi::ensure_logger();  // once per process
  auto* log = spdlog::default_logger_raw();
  spdlog::source_loc here{__FILE__, __LINE__, ""};
  log->log(here, spdlog::level::trace, "probe trace");
  log->log(here, spdlog::level::debug, "probe debug");
  log->log(here, spdlog::level::info, "probe info");
  log->log(here, spdlog::level::warn, "probe warn");
  log->log(here, spdlog::level::err, "probe error");
  int count = argc > 1 ? std::atoi(argv[1]) : 0;
  std::string payload(argc > 2 ? std::atoi(argv[2]) : 10, 'x');
  for (int i = 0; i < count; ++i) log->info("{}", payload);
  return 0;
}
