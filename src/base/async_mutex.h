/*
 * Provides a coroutine lock: lock() retries try_lock() and otherwise suspends on a WaitList that
 * shares the same std::mutex, returning a move-only Guard that unlocks once on destruction or
 * release(). unlock() clears the flag and wakes one waiter, which then competes again through
 * try_lock().
 */
#pragma once
// A mutex for coroutines: lock() suspends instead of blocking the thread.
#include <mutex>

#include "base/wait_list.h"

namespace quorb {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const { return m_ != nullptr; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // An empty guard when the wait was cancelled.
  boost::asio::awaitable<Guard> lock() {
    for (;;) {
      if (try_lock()) co_return Guard(this);
      // The loop retries after each wake-up rather than assuming ownership, because another caller
      // can take the lock between the notify and the retry.
      if (!co_await waiters_.wait([this] { return !locked_; })) co_return Guard();
    }
  }

  bool try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    std::lock_guard lock(mutex_);
    locked_ = false;
    waiters_.notify_one_locked();
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  // Declared after mutex_ so the mutex already exists when the WaitList is built around it.
  WaitList waiters_{mutex_};
};

}  // namespace quorb
