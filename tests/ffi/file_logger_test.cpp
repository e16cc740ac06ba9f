/*
 * Checks the file sink behind the SDK logger. The format case covers the text of one line, and the
 * rotation cases cover backup naming and how a rotation shifts backups. FileLogger filters records
 * by level and rotates before a line would push the file past its byte limit, counting from the
 * file's size at open. The last cases cover how environment strings become a level or a numeric
 * limit.
 */
#include "ffi/file_logger.h"

#include <climits>
#include <cstdint>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "ffi/log_setup.h"
#include "support/temp_dir.h"

namespace quorb::ffi {
namespace {

namespace fs = std::filesystem;
using quorb::test::read_file;
using quorb::test::TempDir;

// A time point the given number of milliseconds after the epoch, so the "[seconds.millis]" prefix
// is predictable: 12067 ms prints as 12.067.
std::chrono::system_clock::time_point at_ms(long long ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(FileLoggerFormat, Lines) {
  // Layout is "[secs.mmm] LEVEL target:line - message". The level is padded to five characters, so
  // INFO gets two spaces.
  EXPECT_EQ(format_log_line(at_ms(12067), spdlog::level::info, "quorb_sdk::tun_proxy", 100, "TUN proxy engine started"),
            "[12.067] INFO  quorb_sdk::tun_proxy:100 - TUN proxy engine started\n");
  // A source line of 0 leaves out ":line", and braces in the message are printed as given, not
  // expanded.
  EXPECT_EQ(format_log_line(at_ms(1700000000005), spdlog::level::warn, "quorb", 0, "a {} b"),
            "[1700000000.005] WARN  quorb - a {} b\n");
  // Times before the epoch clamp to 0.000, and an empty target prints as "quorb".
  EXPECT_EQ(format_log_line(at_ms(-1500), spdlog::level::err, "", 0, "x"), "[0.000] ERROR quorb - x\n");
  // critical has no level name of its own and prints as ERROR.
  EXPECT_EQ(format_log_line(at_ms(1), spdlog::level::critical, "t", 0, "x"), "[0.001] ERROR t - x\n");
  EXPECT_EQ(format_log_line(at_ms(0), spdlog::level::trace, "t", 7, "x"), "[0.000] TRACE t:7 - x\n");
}

TEST(FileLoggerRotation, BackupNames) {
  // The backup number is appended as ".N". A path whose last part is ".." is treated as a
  // directory and gets quorb.log inside it.
  EXPECT_EQ(backup_path("/var/log/app/sdk.log", 2), fs::path("/var/log/app/sdk.log.2"));
  EXPECT_EQ(backup_path("sdk.log", 1), fs::path("sdk.log.1"));
  EXPECT_EQ(backup_path("/var/log/..", 1), fs::path("/var/log/../quorb.log.1"));
}

TEST(FileLoggerRotation, ShiftsExistingBackups) {
  TempDir dir;
  auto log = dir.file("a.log");
  {  // full set: each moves up by one, the oldest is dropped
    dir.write("a.log", "L");
    dir.write("a.log.1", "B1");
    dir.write("a.log.2", "B2");
    dir.write("a.log.3", "B3");
    // A false result means the rotation worked; a blocked removal returns true.
    ASSERT_FALSE(rotate_log_files(log, 3));
    // The live log is moved to .1, not copied, so it is absent until a sink opens it again.
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(read_file(dir.file("a.log.1")), "L");
    EXPECT_EQ(read_file(dir.file("a.log.2")), "B1");
    EXPECT_EQ(read_file(dir.file("a.log.3")), "B2");
    EXPECT_FALSE(fs::exists(dir.file("a.log.4")));
  }
  {  // a gap: only .2 besides the log
    fs::remove(dir.file("a.log.1"));
    fs::remove(dir.file("a.log.3"));
    dir.write("a.log", "L2");
    // Each existing file moves up one place and the gap moves with it. L2 goes to .1 and B1 goes
    // from .2 to .3, which leaves .2 empty.
    ASSERT_FALSE(rotate_log_files(log, 3));
    EXPECT_EQ(read_file(dir.file("a.log.1")), "L2");
    EXPECT_FALSE(fs::exists(dir.file("a.log.2")));
    EXPECT_EQ(read_file(dir.file("a.log.3")), "B1");
  }
  {  // no backups kept: nothing moves
    dir.write("a.log", "L3");
    ASSERT_FALSE(rotate_log_files(log, 0));
    EXPECT_EQ(read_file(log), "L3");
  }
  {  // a huge count costs no probe per number; look-alike names stay
    dir.write("a.log.01", "z");
    // Nothing reaches a limit this large, so no backup is dropped and B1 moves from .3 to .4. The
    // name .01 is not read as backup 1.
    ASSERT_FALSE(rotate_log_files(log, UINT64_MAX));
    EXPECT_EQ(read_file(dir.file("a.log.1")), "L3");
    EXPECT_EQ(read_file(dir.file("a.log.2")), "L2");
    EXPECT_EQ(read_file(dir.file("a.log.4")), "B1");
    EXPECT_EQ(read_file(dir.file("a.log.01")), "z");
  }
}

TEST(FileLoggerRotation, FailureIsReported) {
  TempDir dir;
  dir.write("a.log", "L");
  // A non-empty directory where the oldest backup should be makes its removal fail.
  fs::create_directories(dir.file("a.log.2") / "blocker");  // the oldest backup cannot be removed
  // On failure the live log is left in place rather than moved.
  EXPECT_TRUE(rotate_log_files(dir.file("a.log"), 2));
  EXPECT_EQ(read_file(dir.file("a.log")), "L");
}

struct SinkFixture : ::testing::Test {
  TempDir dir;
  fs::path path = dir.file("s.log");

  // Builds a sink over a freshly opened descriptor, seeding its byte count from the file's current
  // size so rotation decisions include bytes already there.
  std::shared_ptr<FileLogger> make(LogLevel level, std::uint64_t max_bytes, std::uint64_t backups) {
    auto fd = open_log_file(path, false);
    EXPECT_TRUE(fd);
    return std::make_shared<FileLogger>(FileLogger::Options{.level = level, .path = path, .fd = *fd, .size = fs::file_size(path),
                                                            .max_bytes = max_bytes, .max_backups = backups});
  }
  static void emit(FileLogger& sink, spdlog::level::level_enum level, std::string_view text, int line = 0) {
    spdlog::details::log_msg msg(spdlog::source_loc{"f.cpp", line, ""}, "t", level, text);
    // A fixed time makes every line start with "[1.000]", which keeps line lengths exact.
    msg.time = at_ms(1000);
    sink.log(msg);
  }
  // Line "[1.000] INFO  t - " is 18 bytes plus text and "\n".
  static std::string text_for_line(std::size_t total) { return std::string(total - 19, 'x'); }
};

TEST_F(SinkFixture, LevelFilter) {
  auto sink = make(LogLevel::Info, 0, 0);
  emit(*sink, spdlog::level::debug, "hidden");
  EXPECT_EQ(fs::file_size(path), 0u);
  emit(*sink, spdlog::level::info, "shown", 42);
  EXPECT_EQ(read_file(path), "[1.000] INFO  t:42 - shown\n");
  // Opening a second sink on the same file keeps the contents, and Off writes nothing even for
  // errors.
  auto off = make(LogLevel::Off, 0, 0);
  emit(*off, spdlog::level::err, "nothing");
  EXPECT_EQ(read_file(path), "[1.000] INFO  t:42 - shown\n");
}

TEST_F(SinkFixture, RotatesWhenALineWouldPassTheLimit) {
  auto sink = make(LogLevel::Trace, 100, 2);
  emit(*sink, spdlog::level::info, text_for_line(150));  // first line of an empty file: no rotation
  EXPECT_EQ(fs::file_size(path), 150u);
  EXPECT_FALSE(fs::exists(dir.file("s.log.1")));
  emit(*sink, spdlog::level::info, text_for_line(60));
  EXPECT_EQ(fs::file_size(path), 60u);
  EXPECT_EQ(fs::file_size(dir.file("s.log.1")), 150u);
  emit(*sink, spdlog::level::info, text_for_line(40));  // exactly 100: stays
  EXPECT_EQ(fs::file_size(path), 100u);
  // With limit 100 and 2 backups: 100 + 20 > 100 rotates, giving .1=100 and log=20. Then 20 + 90
  // rotates again, giving .2=100, .1=20 and log=90. Finally 90 + 30 rotates, the old .2 is
  // dropped, and the result is .2=20, .1=90 and log=30.
  emit(*sink, spdlog::level::info, text_for_line(20));
  emit(*sink, spdlog::level::info, text_for_line(90));
  emit(*sink, spdlog::level::info, text_for_line(30));
  EXPECT_EQ(fs::file_size(path), 30u);
  EXPECT_EQ(fs::file_size(dir.file("s.log.1")), 90u);
  EXPECT_EQ(fs::file_size(dir.file("s.log.2")), 20u);
  EXPECT_FALSE(fs::exists(dir.file("s.log.3")));
}

TEST_F(SinkFixture, ZeroLimitOrZeroBackupsNeverRotate) {
  // Either value at zero turns rotation off, so five 40-byte lines simply add up to 200.
  for (auto [bytes, backups] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {50, 0}}) {
    // Each pass starts from an empty file so the sizes do not carry over.
    fs::remove(path);
    auto sink = make(LogLevel::Trace, bytes, backups);
    for (int i = 0; i < 5; ++i) emit(*sink, spdlog::level::info, text_for_line(40));
    EXPECT_EQ(fs::file_size(path), 200u);
    EXPECT_FALSE(fs::exists(dir.file("s.log.1")));
  }
}

TEST_F(SinkFixture, FailedRotationDropsLinesUntilItWorksAgain) {
  auto sink = make(LogLevel::Trace, 50, 1);
  emit(*sink, spdlog::level::info, text_for_line(40));
  fs::create_directories(dir.file("s.log.1") / "blocker");
  // 40 + 40 > 50 calls for a rotation, which fails on the blocker, so the line is dropped and the
  // file stays at 40.
  emit(*sink, spdlog::level::info, text_for_line(40));  // lost
  EXPECT_EQ(fs::file_size(path), 40u);
  fs::remove_all(dir.file("s.log.1"));
  // 40 + 30 > 50 rotates again, and with the blocker gone it works: the 40-byte file becomes .1.
  emit(*sink, spdlog::level::info, text_for_line(30));
  EXPECT_EQ(fs::file_size(path), 30u);
  EXPECT_EQ(fs::file_size(dir.file("s.log.1")), 40u);
}

TEST(LogSettings, LevelValues) {
  struct Case {
    const char* value;
    std::optional<LogLevel> level;
  };
  // Values are trimmed and matched without case, and "warning" is accepted for Warn. Any value
  // holding "," or "=" maps to Debug, while unknown or empty text gives nullopt.
  for (auto [value, level] : {Case{"INFO ", LogLevel::Info}, {"warning", LogLevel::Warn}, {" Warn", LogLevel::Warn},
                              {"info,foo=trace", LogLevel::Debug}, {"x=1", LogLevel::Debug}, {"off", LogLevel::Off},
                              {"ERROR", LogLevel::Error}, {"trace", LogLevel::Trace}, {"debug", LogLevel::Debug},
                              {"verbose", std::nullopt}, {"", std::nullopt}}) {
    EXPECT_EQ(parse_level_value(value), level) << value;
  }
}

TEST(LogSettings, LimitValues) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t want;
  };
  // Anything but an optional single "+" followed by digits that fit in 64 bits gives the fallback.
  // That covers unset, empty, a bare sign, a negative value, a suffix, a doubled sign and 2^64.
  // Spaces around the number are trimmed, and 0 is kept as 0.
  for (auto [value, want] : {Case{std::nullopt, 3}, {"", 3}, {"+", 3}, {"-1", 3}, {"+5", 5}, {" 7 ", 7}, {"0", 0},
                             {"1k", 3}, {"++1", 3}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 3}}) {
    EXPECT_EQ(parse_limit_value(value, 3), want) << (value ? *value : "(unset)");
  }
}

}  // namespace
}  // namespace quorb::ffi
