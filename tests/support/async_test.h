#pragma once
// Runs a coroutine to completion on a small test runtime.
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "base/named_runtime.h"

namespace quorb::test {

inline NamedRuntime& test_runtime() {
  static NamedRuntime rt("quorb-test-rt", 2);
  return rt;
}

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  auto r = test_runtime().block_on(std::move(task));
  if (!r) throw std::runtime_error("test task failed");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace quorb::test
