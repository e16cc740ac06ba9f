#pragma once
// The process-wide log file: a spdlog sink that writes one line per record
// and rotates the file by size into numbered backups (path.1, path.2, ...).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <spdlog/sinks/sink.h>

#include "base/result.h"

namespace quorb::ffi {

enum class LogLevel { Off, Error, Warn, Info, Debug, Trace };

// "Off", "Error", "Warn", "Info", "Debug", "Trace".
std::string_view level_display_name(LogLevel level);
spdlog::level::level_enum to_spdlog_level(LogLevel level);

// Backup number n of the log file: the file's name followed by "." and n.
std::filesystem::path backup_path(const std::filesystem::path& path, std::uint64_t n);

// Drops backup `backups`, shifts the others up by one and moves the file to
// backup 1. The first file-system error ends it.
std::error_code rotate_log_files(const std::filesystem::path& path, std::uint64_t backups);

// Opens for appending (created with 0666 before the umask). With no_follow a
// symbolic link at the final component is refused.
Result<int, std::error_code> open_log_file(const std::filesystem::path& path, bool no_follow);

// "[secs.mmm] LEVEL target:line - message\n"; line <= 0 leaves out ":line".
std::string format_log_line(std::chrono::system_clock::time_point at, spdlog::level::level_enum level,
                            std::string_view target, int line, std::string_view message);

class FileLogger final : public spdlog::sinks::sink {
 public:
  struct Options {
    LogLevel level = LogLevel::Debug;
    std::filesystem::path path;
    int fd = -1;  // owned from here on
    std::uint64_t size = 0;
    std::uint64_t max_bytes = 0;  // 0: never rotate
    std::uint64_t max_backups = 0;  // 0: never rotate
    bool no_follow = false;  // reopen after rotation refuses symbolic links
  };
  explicit FileLogger(Options options);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  bool enabled(spdlog::level::level_enum level) const;
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  bool rotate_locked();
  void write_locked(std::string_view line);

  LogLevel max_level_;
  std::mutex mutex_;
  std::filesystem::path path_;
  std::uint64_t size_;
  std::uint64_t max_bytes_;
  std::uint64_t max_backups_;
  int fd_;
  bool no_follow_;
};

}  // namespace quorb::ffi
