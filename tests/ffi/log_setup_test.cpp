// Each case runs the probe program in a fresh process with its own
// environment, as the set-up happens once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb::test::CommandResult;
using quorb::test::read_file;
using quorb::test::TempDir;

// Copies the probe program into a private bin directory so its default log, written beside the
// executable, lands inside this case's temporary tree.
class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(tmp);
    fs::copy_file(QUORB_LOG_PROBE, probe);  // the executable's directory is ours
  }

  CommandResult run(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"env"};
    // Each logging variable is unset with env -u so the caller's environment cannot leak in. Only
    // the variables the case passes take effect.
    for (const char* name : {"QUORB_SDK_LOG", "QUORB_LOG", "SPDLOG_LEVEL", "QUORB_SDK_LOG_PATH", "QUORB_LOG_MAX_BYTES",
                             "QUORB_LOG_MAX_BACKUPS"}) {
      argv.insert(argv.end(), {"-u", name});
    }
    // TMPDIR points at a private directory so the fallback log can be found and checked.
    argv.push_back("TMPDIR=" + tmp.string());
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(probe.string());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = quorb::test::run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }

  // A path whose parent is a regular file: its directory cannot be made.
  fs::path broken_path() {
    root.write("plain", "");
    return root.file("plain") / "sub" / "x.log";
  }

  TempDir root;
  fs::path bin = root.file("bin");
  fs::path tmp = root.file("tmp");
  fs::path probe = bin / "log_probe";
  // The log file used when no path is configured.
  fs::path default_log = bin / "quorb-sdk.log";
};

TEST_F(LogSetup, LevelFromEnvironment) {
  struct Case {
    std::vector<std::string> env;
    const char* level;
    const char* lowest;  // lowest probe record written
  };
  // QUORB_SDK_LOG is read first, then QUORB_LOG, then SPDLOG_LEVEL. An invalid value passes on to
  // the next variable, and when none is valid the level is Debug.
  const std::vector<Case> cases{
      {{"QUORB_SDK_LOG=INFO "}, "Info", "info"},
      {{"QUORB_SDK_LOG=warning"}, "Warn", "warn"},
      {{"QUORB_SDK_LOG=info,foo=trace"}, "Debug", "debug"},
      {{"QUORB_SDK_LOG=verbose", "QUORB_LOG=error"}, "Error", "error"},
      {{"QUORB_SDK_LOG=trace", "QUORB_LOG=error"}, "Trace", "trace"},
      {{"QUORB_LOG=bogus", "SPDLOG_LEVEL=trace"}, "Trace", "trace"},
      {{"SPDLOG_LEVEL=nonsense"}, "Debug", "debug"},
      {{}, "Debug", "debug"},
  };
  const std::vector<std::string> order{"trace", "debug", "info", "warn", "error"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    fs::remove(default_log);
    run(c.env);
    std::string text = read_file(default_log);
    // The set-up's own line is logged at info, so it is hidden at Warn and Error.
    bool init_shown = c.level != std::string("Warn") && c.level != std::string("Error");
    EXPECT_EQ(text.find(std::string("quorb-sdk logger initialized at level ") + c.level + " -> " + default_log.string() +
                        "\n") != std::string::npos,
              init_shown)
        << text;
    bool on = false;
    // Every probe record from the lowest expected level upward must be present, and every one
    // below it absent.
    for (const auto& name : order) {
      on = on || name == c.lowest;
      EXPECT_EQ(text.find(" - probe " + name + "\n") != std::string::npos, on)
          << name << "\n" << text;
    }
  }
}

TEST_F(LogSetup, OffWritesNothing) {
  // Off still creates the file but leaves it empty.
  run({"QUORB_LOG=off"});
  ASSERT_TRUE(fs::exists(default_log));
  EXPECT_EQ(fs::file_size(default_log), 0u);
}

TEST_F(LogSetup, RecordFormat) {
  run({"QUORB_SDK_LOG=info"});
  std::string text = read_file(default_log);
  // "[secs.mmm] INFO  quorb:LINE - probe info" and the set-up's own line without a source line
  EXPECT_TRUE(text.starts_with("[")) << text;
  // The set-up line carries no ":line" part, while the probe's records carry their source line
  // after the target.
  EXPECT_NE(text.find("] INFO  quorb - quorb-sdk logger initialized"), std::string::npos) << text;
  EXPECT_NE(text.find("] WARN  quorb:"), std::string::npos) << text;
  EXPECT_NE(text.find("] ERROR quorb:"), std::string::npos) << text;
}

TEST_F(LogSetup, Paths) {
  // A relative path is resolved against the executable's directory, its missing directories are
  // created, and the default file is not made.
  run({"QUORB_SDK_LOG_PATH=logs/app.log"});  // relative to the executable's directory, created
  EXPECT_NE(read_file(bin / "logs" / "app.log").find(" - probe debug"), std::string::npos);
  EXPECT_FALSE(fs::exists(default_log));
  auto absolute = root.file("abs") / "deep" / "a.log";
  run({"QUORB_SDK_LOG_PATH=" + absolute.string()});
  EXPECT_NE(read_file(absolute).find("initialized at level Debug -> " + absolute.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(default_log));
}

TEST_F(LogSetup, RotationAtOpen) {
  root.write("big", std::string(2 * 1024 * 1024, 'a'));
  fs::copy_file(root.file("big"), default_log);
  run({});  // 2 MiB or more at open: rotated first
  EXPECT_EQ(fs::file_size(bin / "quorb-sdk.log.1"), 2u * 1024 * 1024);
  // After rotating, the new file holds only this run's few lines, well under 4096 bytes.
  EXPECT_LT(fs::file_size(default_log), 4096u);

  fs::remove(bin / "quorb-sdk.log.1");
  fs::remove(default_log);
  fs::copy_file(root.file("big"), default_log);
  // MAX_BYTES=0 turns rotation off, so 100 records of 200 bytes are added to the 2 MiB file.
  run({"QUORB_LOG_MAX_BYTES=0"}, {"100", "200"});  // never rotated
  EXPECT_FALSE(fs::exists(bin / "quorb-sdk.log.1"));
  EXPECT_GT(fs::file_size(default_log), 2u * 1024 * 1024 + 100 * 200);
}

TEST_F(LogSetup, BackupCount) {
  struct Case {
    const char* backups;
    int kept;
  };
  // "+2" keeps 2 backups, and "1" keeps 1. "-1" is invalid and falls back to the default of 3.
  for (auto [backups, kept] : {Case{"+2", 2}, {"-1", 3}, {"1", 1}}) {
    SCOPED_TRACE(backups);
    // Removes the log and backups left by the previous case.
    for (int i = 0; i <= 5; ++i) fs::remove(i == 0 ? default_log : bin / ("quorb-sdk.log." + std::to_string(i)));
    // A 300-byte limit with 40 records of 100 bytes forces many rotations, so the full set of
    // backups exists and no file passes the limit.
    run({"QUORB_LOG_MAX_BYTES=300", std::string("QUORB_LOG_MAX_BACKUPS=") + backups}, {"40", "100"});
    EXPECT_LE(fs::file_size(default_log), 300u);
    for (int i = 1; i <= kept; ++i) {
      auto b = bin / ("quorb-sdk.log." + std::to_string(i));
      ASSERT_TRUE(fs::exists(b)) << b;
      EXPECT_LE(fs::file_size(b), 300u);
    }
    EXPECT_FALSE(fs::exists(bin / ("quorb-sdk.log." + std::to_string(kept + 1))));
  }
}

TEST_F(LogSetup, FallbackToTemporaryDirectory) {
  auto primary = broken_path();
  // The primary path fails because its parent is a regular file. The logger falls back to
  // quorb-sdk.log under TMPDIR and records a WARN line there naming both paths and the error, and
  // nothing is printed to stderr.
  auto r = run({"QUORB_SDK_LOG_PATH=" + primary.string()});
  std::string text = read_file(tmp / "quorb-sdk.log");
  EXPECT_NE(text.find("] WARN  quorb - quorb-sdk logger fallback initialized at level Debug -> " +
                      (tmp / "quorb-sdk.log").string() + " (primary " + primary.string() +
                      " failed: failed to create logger: Not a directory)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" - probe debug"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(LogSetup, FallbackRefusesSymbolicLink) {
  auto primary = broken_path();
  auto fallback = tmp / "quorb-sdk.log";
  auto victim = root.write("victim", "keep");
  fs::create_symlink(victim, fallback);
  // With both paths failing, one line on stderr names each path and its error. The link's target
  // keeps its contents.
  auto r = run({"QUORB_SDK_LOG_PATH=" + primary.string()});
  EXPECT_EQ(r.err, "failed to initialize quorb-sdk logger at " + primary.string() +
                       ": failed to create logger: Not a directory; fallback " + fallback.string() +
                       " also failed: failed to create logger: Too many levels of symbolic links\n");
  EXPECT_EQ(read_file(victim), "keep");

  fs::remove(fallback);  // a dangling link must not create its target either
  fs::create_symlink(root.file("planted"), fallback);
  run({"QUORB_SDK_LOG_PATH=" + primary.string()});
  EXPECT_FALSE(fs::exists(root.file("planted")));
}

TEST_F(LogSetup, PrimaryEqualToFallbackReportsOnce) {
  auto path = tmp / "quorb-sdk.log";
  // When the primary path is the fallback path, the failure is reported once, without a "fallback
  // ... also failed" part.
  fs::create_directories(path);  // a directory cannot be opened for writing
  auto r = run({"QUORB_SDK_LOG_PATH=" + path.string()});
  EXPECT_EQ(r.err, "failed to initialize quorb-sdk logger at " + path.string() + ": failed to create logger: Is a directory\n");
}

}  // namespace
