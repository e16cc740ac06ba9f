#pragma once
// A mutex that marks itself poisoned when an exception leaves a section that
// held it, and a value guarded by one. A poisoned lock still locks; its
// holders read poisoned() and answer as their callers decide.
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quorb::service {

class PoisonMutex {
 public:
  // Held exclusively, or shared (Lock = std::shared_lock) by holders that
  // only use parts of the value that lock themselves.
  template <template <class> class Lock>
  class BasicGuard {
   public:
    explicit BasicGuard(PoisonMutex& m) : m_(&m), lock_(m.mutex_), unwinding_(std::uncaught_exceptions()) {}
    BasicGuard(BasicGuard&&) noexcept = default;
    ~BasicGuard() {
      if (m_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) m_->poisoned_ = true;
    }
    bool poisoned() const { return m_->poisoned_; }
    void unlock() { lock_.unlock(); }

   private:
    PoisonMutex* m_;
    Lock<std::shared_mutex> lock_;
    int unwinding_;
  };
  using Guard = BasicGuard<std::unique_lock>;
  using SharedGuard = BasicGuard<std::shared_lock>;

  Guard lock() { return Guard(*this); }
  SharedGuard lock_shared() { return SharedGuard(*this); }
  // Test hook: as if a holder had failed mid-update.
  void poison() {
    std::lock_guard l(mutex_);
    poisoned_ = true;
  }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

template <class T>
class Guarded {
 public:
  template <class G>
  class BasicAccess {
   public:
    BasicAccess(G guard, T& v) : guard_(std::move(guard)), v_(&v) {}
    bool poisoned() const { return guard_.poisoned(); }
    T& operator*() { return *v_; }
    T* operator->() { return v_; }
    void unlock() { guard_.unlock(); }

   private:
    G guard_;
    T* v_;
  };
  using Access = BasicAccess<PoisonMutex::Guard>;
  using SharedAccess = BasicAccess<PoisonMutex::SharedGuard>;

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  Access lock() { return Access(mutex_.lock(), value_); }
  // Shared with other shared holders: for parts of the value that lock
  // themselves (the packet queue ends, say).
  SharedAccess lock_shared() { return SharedAccess(mutex_.lock_shared(), value_); }
  void poison() { mutex_.poison(); }

 private:
  PoisonMutex mutex_;
  T value_{};
};

}  // namespace quorb::service
