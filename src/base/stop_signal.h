#pragma once
// A one-shot stop signal shared by the tasks of a component: request_stop()
// wakes every waiter, and every later wait returns at once.
#include <atomic>
#include <mutex>

#include "base/wait_list.h"

namespace quorb {

class StopSignal {
 public:
  void request_stop() {
    std::lock_guard lock(mutex_);
    stopped_.store(true, std::memory_order_release);
    waiters_.notify_all_locked();
  }
  bool stop_requested() const { return stopped_.load(std::memory_order_acquire); }

  // Returns when stop is requested (true) or the wait is cancelled (false).
  boost::asio::awaitable<bool> wait() {
    co_return co_await waiters_.wait([this] { return stopped_.load(std::memory_order_relaxed); }) &&
        stop_requested();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> stopped_{false};
  WaitList waiters_{mutex_};
};

}  // namespace quorb
