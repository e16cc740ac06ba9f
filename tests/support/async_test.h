#pragma once
// Runs a coroutine to completion on a small test runtime.
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "base/named_runtime.h"
#include "base/timeout.h"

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

// Each worker of the test runtime opens its reactor's descriptors (epoll,
// eventfd, timerfd) on its first timer or socket; this has them all open,
// so that a count of descriptors taken afterwards stays put.
inline void open_runtime_descriptors() {
  for (unsigned i = 0; i < 2 * test_runtime().thread_count(); ++i)
    run_async(sleep_for(std::chrono::milliseconds(0)));
}

}  // namespace quorb::test
