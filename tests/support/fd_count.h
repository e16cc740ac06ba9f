#pragma once
#include <filesystem>

namespace quorb::test {

// Open descriptors of this process.
inline int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace quorb::test
