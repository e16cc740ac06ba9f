// The held loggers: the proxy stream logger and the default logger, in use
// while the process exits.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "support/process.h"

namespace {

using quorb::proxy_stream_logger;

// The held logger is the registered one, so spdlog's process-wide level
// setting reaches it.
TEST(ProxyStreamLogger, RegisteredAndFollowsLevel) {
  auto held = proxy_stream_logger();
  EXPECT_EQ(held, spdlog::get(quorb::kProxyStreamLogTarget));
  EXPECT_EQ(held, proxy_stream_logger());
  auto before = held->level();
  spdlog::set_level(spdlog::level::warn);
  EXPECT_EQ(proxy_stream_logger()->level(), spdlog::level::warn);
  spdlog::set_level(spdlog::level::trace);
  EXPECT_EQ(proxy_stream_logger()->level(), spdlog::level::trace);
  spdlog::set_level(before);
}

// The set-up's replacement reaches spdlog's default and the held one alike.
TEST(DefaultLog, ReplacedTogether) {
  auto before = quorb::default_log();
  EXPECT_EQ(before, spdlog::default_logger());
  auto next = std::make_shared<spdlog::logger>("next");
  quorb::set_default_log(next);
  EXPECT_EQ(quorb::default_log(), next);
  EXPECT_EQ(spdlog::default_logger(), next);
  quorb::set_default_log(before);
  EXPECT_EQ(spdlog::default_logger(), before);
}

// A thread still logging after main returned and spdlog's registry was
// destroyed: the probe exits cleanly (under ASan, without a use-after-free)
// and its late line is written.
TEST(ProxyStreamLogger, LogsWhileProcessExits) {
  auto r = quorb::test::run_command({QUORB_EXIT_LOG_PROBE});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("probe first line"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("probe late line"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("probe late default line"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[probe_late] [info] probe late first-use line"), std::string::npos) << r.out;
}

}  // namespace
