#pragma once
// A one-shot stop signal shared by the tasks of a component: request_stop()
// wakes every waiter, and every later wait returns at once.
#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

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

// The sending end of a StopSignal that stops it when dropped, so whoever
// holds the sender (a table entry, say) stops the receivers by letting go.
class StopSender {
 public:
  StopSender() : signal_(std::make_shared<StopSignal>()) {}
  ~StopSender() { send(); }
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept {
    if (this != &o) {
      send();
      signal_ = std::move(o.signal_);
    }
    return *this;
  }

  void send() {
    if (signal_) signal_->request_stop();
  }
  // The receiving end.
  const std::shared_ptr<StopSignal>& signal() const { return signal_; }

 private:
  std::shared_ptr<StopSignal> signal_;
};

// Runs task on ex so that a stop ends the wait it is in, without a parallel
// group per wait: one waiter on stop for the task's life emits a terminal
// cancellation on ex, which the task's current wait sees as cancelled (an
// error code, never an exception: the task runs with throw_if_cancelled
// off). A stop between waits cancels nothing, so the task looks at
// stop_requested() before each wait (on ex, with no suspension between the
// look and the wait).
void co_spawn_stoppable(const boost::asio::any_io_executor& ex, std::shared_ptr<StopSignal> stop,
                        boost::asio::awaitable<void> task);

}  // namespace quorb
