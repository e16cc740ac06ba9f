#pragma once
// How long a listener waits before its next accept after failures in a row.
#include <algorithm>
#include <chrono>

namespace quorb::net {

// 10 ms doubling up to 1 s; none before the first failure.
inline std::chrono::milliseconds accept_backoff(unsigned failures_in_a_row) {
  if (failures_in_a_row == 0) return std::chrono::milliseconds(0);
  const unsigned shift = std::min(failures_in_a_row - 1, 7u);
  return std::min(std::chrono::milliseconds(10 << shift), std::chrono::milliseconds(1000));
}

}  // namespace quorb::net
