/*
 * Writes spdlog records to an append-only file as one plain text line each, and rotates the file
 * by size into numbered backups. log filters by level, formats the line under the mutex and, when
 * the write would take the file past max_bytes, rotates first. Rotation deletes the highest
 * backup, shifts the rest up, renames the live file to .1 and reopens the path. The file size is
 * tracked in size_ from bytes written, not read back from disk.
 */
#include "ffi/file_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>
#include <climits>
#include <limits>

#include <fmt/format.h>

namespace quorb::ffi {
namespace fs = std::filesystem;
namespace {

// Clamps instead of wrapping: max-10 plus 20 gives max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view record_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    // Both err and critical, and any other level, print as ERROR.
    default: return "ERROR";
  }
}

}  // namespace

std::string_view level_display_name(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "Off";
    case LogLevel::Error: return "Error";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Info: return "Info";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Trace: return "Trace";
  }
  // Reached only for a value outside the enum.
  return "Debug";
}

spdlog::level::level_enum to_spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return spdlog::level::off;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Trace: return spdlog::level::trace;
  }
  return spdlog::level::debug;
}

namespace {

bool has_final_name(const fs::path& path) {
  auto name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

// A path with no final name, such as "logs/", logs to quorb.log inside that directory.
fs::path log_name(const fs::path& path) { return has_final_name(path) ? path.filename() : fs::path("quorb.log"); }
fs::path log_dir(const fs::path& path) { return has_final_name(path) ? path.parent_path() : path; }

// Numbers 1..below-1 of the backups present, highest first.
std::vector<std::uint64_t> existing_backups(const fs::path& path, std::uint64_t below) {
  std::vector<std::uint64_t> found;
  std::string prefix = log_name(path).string() + ".";
  fs::path dir = log_dir(path);
  std::error_code ec;
  // Any directory error ends the scan quietly with what was found so far; an empty directory means
  // the current one.
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = std::string_view(name).substr(prefix.size());
    std::uint64_t n = 0;
    auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Trailing junk, 0 and numbers at or above below are skipped. With below 3, "quorb.log.2"
    // counts, while "quorb.log.3" and "quorb.log.x" do not.
    if (err != std::errc() || p != digits.data() + digits.size() || n == 0 || n >= below) continue;
    if (fmt::format("{}", n) != digits) continue;  // "01" is not backup 1
    found.push_back(n);
  }
  std::sort(found.rbegin(), found.rend());
  return found;
}

}  // namespace

fs::path backup_path(const fs::path& path, std::uint64_t n) {
  return log_dir(path) / fmt::format("{}.{}", log_name(path).string(), n);
}

std::error_code rotate_log_files(const fs::path& path, std::uint64_t backups) {
  if (backups == 0) return {};
  std::error_code ec;
  // Deleting the top backup first frees its number for the shift; a backup that is already missing
  // is not an error.
  if (::unlink(backup_path(path, backups).c_str()) != 0 && errno != ENOENT) {
    return {errno, std::system_category()};
  }
  // Only backups that exist move, highest first; looking them up in the
  // directory keeps a huge backup count from costing one probe per number.
  for (std::uint64_t i : existing_backups(path, backups)) {
    fs::rename(backup_path(path, i), backup_path(path, i + 1), ec);
    if (ec) return ec;
  }
  // symlink_status makes a symlink at the path be moved itself rather than followed.
  if (fs::exists(fs::symlink_status(path, ec))) {
    fs::rename(path, backup_path(path, 1), ec);
    if (ec) return ec;
  }
  return {};
}

Result<int, std::error_code> open_log_file(const fs::path& path, bool no_follow) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  // The 0666 mode is narrowed by the process umask.
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return fd;
}

std::string format_log_line(std::chrono::system_clock::time_point at, spdlog::level::level_enum level,
                            std::string_view target, int line, std::string_view message) {
  using namespace std::chrono;
  auto since = at.time_since_epoch();
  long long secs = 0;
  long long millis = 0;
  // A time before the epoch prints as 0.000.
  if (since.count() >= 0) {
    secs = duration_cast<seconds>(since).count();
    millis = duration_cast<milliseconds>(since).count() % 1000;
  }
  if (target.empty()) target = "quorb";
  if (line > 0) {
    // Gives, for example, "[12.005] WARN  net:87 - text\n", with the level padded to five
    // characters.
    return fmt::format("[{}.{:03}] {:<5} {}:{} - {}\n", secs, millis, record_level_name(level), target, line, message);
  }
  return fmt::format("[{}.{:03}] {:<5} {} - {}\n", secs, millis, record_level_name(level), target, message);
}

FileLogger::FileLogger(Options o)
    : max_level_(o.level),
      path_(std::move(o.path)),
      size_(o.size),
      max_bytes_(o.max_bytes),
      max_backups_(o.max_backups),
      fd_(o.fd),
      no_follow_(o.no_follow) {
  set_level(to_spdlog_level(o.level));
}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLogger::enabled(spdlog::level::level_enum level) const {
  // Off on either side disables the record. Otherwise the record passes when its spdlog level is
  // at or above the configured one, because trace ranks lowest.
  return max_level_ != LogLevel::Off && level != spdlog::level::off && level >= to_spdlog_level(max_level_);
}

void FileLogger::log(const spdlog::details::log_msg& msg) {
  if (!enabled(msg.level)) return;
  std::lock_guard lock(mutex_);
  std::string line = format_log_line(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                     msg.source.line, std::string_view(msg.payload.data(), msg.payload.size()));
  // Requiring size_ != 0 means an empty file is never rotated, so a single line longer than
  // max_bytes is still written. With max 100 and size 90, a 20-byte line rotates first.
  if (max_bytes_ != 0 && max_backups_ != 0 && size_ != 0 && add_saturating(size_, line.size()) > max_bytes_) {
    // When rotation fails, the record is dropped and the old descriptor stays in use.
    if (!rotate_locked()) return;
  }
  write_locked(line);
}

bool FileLogger::rotate_locked() {
  if (rotate_log_files(path_, max_backups_)) return false;
  auto fd = open_log_file(path_, no_follow_);
  if (!fd) return false;
  ::close(fd_);
  fd_ = *fd;
  size_ = 0;
  return true;
}

void FileLogger::write_locked(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    // Each write is capped at INT_MAX bytes. Short writes loop, EINTR is retried, and any other
    // error or a zero write abandons the rest of the line.
    std::size_t chunk = std::min<std::size_t>(rest.size(), INT_MAX);
    ssize_t n = ::write(fd_, rest.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  size_ = add_saturating(size_, line.size());
}

}  // namespace quorb::ffi
