#pragma once
// CPU seconds of this process's threads whose name starts with one of the
// prefixes (from /proc/self/task/*/stat).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

inline bool thread_is_ours(const std::filesystem::path& task, const std::vector<std::string>& prefixes) {
  std::ifstream f(task / "comm");
  std::string comm;
  std::getline(f, comm);
  for (auto& p : prefixes)
    if (comm.starts_with(p)) return true;
  return false;
}

// Context switches (voluntary and not) of the same threads.
inline std::uint64_t thread_switches(const std::vector<std::string>& prefixes) {
  std::uint64_t total = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (!thread_is_ours(task.path(), prefixes)) continue;
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line))
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

// Voluntary and involuntary switches of each of those threads, by thread id
// (the runtime's workers share one name).
struct TaskSwitches {
  std::string comm;
  std::uint64_t voluntary = 0, involuntary = 0;
  double cpu = 0;  // seconds
};
inline std::map<long, TaskSwitches> task_switches(const std::vector<std::string>& prefixes) {
  std::map<long, TaskSwitches> out;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (!thread_is_ours(task.path(), prefixes)) continue;
    TaskSwitches& t = out[std::stol(task.path().filename().string())];
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.comm);
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      const auto colon = line.find(':');
      if (line.starts_with("voluntary_ctxt_switches")) t.voluntary = std::stoull(line.substr(colon + 1));
      if (line.starts_with("nonvoluntary_ctxt_switches")) t.involuntary = std::stoull(line.substr(colon + 1));
    }
    // utime and stime: fields 14 and 15 of stat, after the name in parentheses.
    std::ifstream st(task.path() / "stat");
    std::getline(st, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) t.cpu += std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return out;
}

inline double thread_cpu(const std::vector<std::string>& prefixes) {
  double total = 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "stat");
    std::string line;
    std::getline(f, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    bool ours = false;
    for (auto& p : prefixes) ours = ours || comm.starts_with(p);
    if (!ours) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // utime and stime are fields 14 and 15 of stat; rest starts at field 3.
    if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  return total;
}
