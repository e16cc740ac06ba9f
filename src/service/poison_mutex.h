#pragma once
// A mutex that marks itself poisoned when an exception leaves a section that
// held it, and a value guarded by one. A poisoned lock still locks; its
// holders read poisoned() and answer as their callers decide.
#include <exception>
#include <mutex>
#include <utility>

namespace quorb::service {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(&m), lock_(m.mutex_), unwinding_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (m_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) m_->poisoned_ = true;
    }
    bool poisoned() const { return m_->poisoned_; }
    void unlock() { lock_.unlock(); }

   private:
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Guard lock() { return Guard(*this); }
  // Test hook: as if a holder had failed mid-update.
  void poison() {
    std::lock_guard l(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read under mutex_
};

template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(PoisonMutex& m, T& v) : guard_(m.lock()), v_(&v) {}
    bool poisoned() const { return guard_.poisoned(); }
    T& operator*() { return *v_; }
    T* operator->() { return v_; }
    void unlock() { guard_.unlock(); }

   private:
    PoisonMutex::Guard guard_;
    T* v_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  Access lock() { return Access(mutex_, value_); }
  void poison() { mutex_.poison(); }

 private:
  PoisonMutex mutex_;
  T value_{};
};

}  // namespace quorb::service
