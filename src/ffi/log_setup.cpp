/*
 * Chooses the process log level and log file from the environment and installs a size-rotating
 * FileLogger as the default spdlog logger. The file comes from QUORB_SDK_LOG_PATH or is
 * quorb-sdk.log beside the executable or in the temporary directory. If it cannot be installed
 * there, the temporary directory is tried with symbolic links refused. ensure_logger runs this
 * once, and ensure_mobile_logging puts a sinkless logger in place when no file logger was
 * installed.
 */
#include "ffi/log_setup.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/utf8.h"
#include "base/text.h"
#include "ffi/ffi_support.h"

namespace quorb::ffi {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogFileName = "quorb-sdk.log";

// An unset variable, or one that is not valid UTF-8, reads as absent; the view points into the
// environment.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

// Any failure to read the link gives none, which sends the log to the temporary directory.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

fs::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR")) return t;
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

fs::path primary_log_path() {
  auto exe_dir = executable_dir();
  if (auto v = env_text("QUORB_SDK_LOG_PATH")) {
    fs::path p(*v);
    // An absolute value is used as is. A relative one such as "logs/a.log" is joined to the
    // executable's directory, or stays relative to the working directory when that directory is
    // unknown.
    if (v->starts_with("/") || !exe_dir) return p;
    return *exe_dir / p;
  }
  return (exe_dir ? *exe_dir : temp_dir()) / kLogFileName;
}

// A missing or unreadable file counts as 0, so it is not rotated; with no_follow, a link's own
// size is read.
std::uint64_t current_size(const fs::path& path, bool no_follow) {
  struct stat st {};
  int rc = no_follow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  return rc == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::atomic<bool> g_installed{false};

void init_logger() {
  LogLevel level = level_from_env();
  fs::path primary = primary_log_path();
  fs::path fallback = temp_dir() / kLogFileName;
  auto name = level_display_name(level);
  auto first = install_file_logger(primary, level, false);
  if (first) {
    spdlog::default_logger_raw()->info("quorb-sdk logger initialized at level {} -> {}", name, primary.string());
    return;
  }
  if (primary == fallback) {
    std::fputs(fmt::format("failed to initialize quorb-sdk logger at {}: {}\n", primary.string(), first.error()).c_str(),
               stderr);
    return;
  }
  // The temporary directory is shared: a planted link must not redirect the log.
  auto second = install_file_logger(fallback, level, true);
  if (second) {
    spdlog::default_logger_raw()->warn("quorb-sdk logger fallback initialized at level {} -> {} (primary {} failed: {})",
                                       name, fallback.string(), primary.string(), first.error());
    return;
  }
  std::fputs(fmt::format("failed to initialize quorb-sdk logger at {}: {}; fallback {} also failed: {}\n",
                         primary.string(), first.error(), fallback.string(), second.error())
                 .c_str(),
             stderr);
}

}  // namespace

// Any value with ',' or '=', such as "a=info,b=warn", means Debug whatever it says. Other words
// are trimmed and matched case-insensitively, and an unknown word gives none.
std::optional<LogLevel> parse_level_value(std::string_view value) {
  if (value.find_first_of(",=") != std::string_view::npos) return LogLevel::Debug;
  const std::string v = ascii_lower(trim_white_space(value));
  if (v == "off") return LogLevel::Off;
  if (v == "error") return LogLevel::Error;
  if (v == "warn" || v == "warning") return LogLevel::Warn;
  if (v == "info") return LogLevel::Info;
  if (v == "debug") return LogLevel::Debug;
  if (v == "trace") return LogLevel::Trace;
  return std::nullopt;
}

LogLevel level_from_env() {
  // The first variable whose value parses wins; one that is unset or unparsable passes to the
  // next, and with none the level is Debug.
  for (const char* name : {"QUORB_SDK_LOG", "QUORB_LOG", "SPDLOG_LEVEL"}) {
    if (auto v = env_text(name)) {
      if (auto level = parse_level_value(*v)) return *level;
    }
  }
  return LogLevel::Debug;
}

std::uint64_t parse_limit_value(std::optional<std::string_view> value, std::uint64_t fallback) {
  if (!value) return fallback;
  return parse_decimal<std::uint64_t>(trim_white_space(*value)).value_or(fallback);
}

Result<void, std::string> install_file_logger(const fs::path& path, LogLevel level, bool no_follow) {
  auto fail = [](const std::error_code& ec) {
    return std::unexpected(fmt::format("failed to create logger: {}", ec.message()));
  };
  std::error_code ec;
  if (fs::path dir = path.parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return fail(ec);
  }
  std::uint64_t max_bytes = parse_limit_value(env_text("QUORB_LOG_MAX_BYTES"), kDefaultLogMaxBytes);
  std::uint64_t max_backups = parse_limit_value(env_text("QUORB_LOG_MAX_BACKUPS"), kDefaultLogMaxBackups);
  // A file already at or past max_bytes is rotated before it is opened; a max_bytes of 0 turns
  // this off.
  if (max_bytes != 0 && current_size(path, no_follow) >= max_bytes) {
    if (auto err = rotate_log_files(path, max_backups)) return fail(err);
  }
  auto fd = open_log_file(path, no_follow);
  if (!fd) return fail(fd.error());
  struct stat st {};
  // The sink counts on from the opened file's size, or from 0 if fstat fails.
  std::uint64_t size = ::fstat(*fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto sink = std::make_shared<FileLogger>(FileLogger::Options{
      .level = level, .path = path, .fd = *fd, .size = size, .max_bytes = max_bytes, .max_backups = max_backups,
      .no_follow = no_follow});
  // Only the first call that gets this far installs; later ones fail with this message.
  if (g_installed.exchange(true)) return std::unexpected(std::string("failed to install logger: a logger is already installed"));
  auto logger = std::make_shared<spdlog::logger>("quorb", std::move(sink));
  set_default_log(logger);
  spdlog::set_level(to_spdlog_level(level));
  return {};
}

void ensure_logger() {
  static std::once_flag once;
  // The exception is caught inside the lambda, so call_once sees the call as done and a failed
  // set-up is not retried.
  std::call_once(once, [] {
    try {
      init_logger();
    } catch (...) {
      // the set-up never reaches its caller
    }
  });
}

void ensure_mobile_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A logger named "quorb" with no sinks, so its records are dropped; this is skipped once a
    // file logger has been installed.
    if (!g_installed.load()) set_default_log(std::make_shared<spdlog::logger>("quorb"));
  });
}

}  // namespace quorb::ffi
