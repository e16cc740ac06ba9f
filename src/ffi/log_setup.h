#pragma once
// Installs the process-wide log file once, with its level, path and size
// limits taken from the environment.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ffi/file_logger.h"

namespace quorb::ffi {

inline constexpr std::uint64_t kDefaultLogMaxBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultLogMaxBackups = 3;

// Runs the set-up on the first call in the process; later calls (also after
// a failed first run) do nothing.
void ensure_logger();
// The mobile exports' set-up: they install no log file, and while none is
// installed the default logger writes nowhere (not to stdout or stderr).
// Loggers made earlier keep their sinks.
void ensure_mobile_logging();

// One level variable's value: a level, or none to ask the next variable.
std::optional<LogLevel> parse_level_value(std::string_view value);
// QUORB_SDK_LOG, then QUORB_LOG, then SPDLOG_LEVEL; Debug when none decides.
LogLevel level_from_env();
// A trimmed unsigned decimal with one optional leading "+"; else the default.
std::uint64_t parse_limit_value(std::optional<std::string_view> value, std::uint64_t fallback);

// Opens (rotating first when the file is already over the limit) and
// installs the file logger. no_follow refuses a symbolic link at the path.
Result<void, std::string> install_file_logger(const std::filesystem::path& path, LogLevel level, bool no_follow);

}  // namespace quorb::ffi
