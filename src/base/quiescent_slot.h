#pragma once
// A replaceable value (a callback of the app, say) whose replacement waits
// until no call made with an older value is still running: once replace()
// returns, the old value is neither in use nor used again. A thread that
// replaces the value from inside one of its own calls does not wait for
// itself, nor for calls that are themselves replacing it from inside (two
// such calls on two threads would otherwise wait for each other for ever).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace quorb {

template <class T>
class QuiescentSlot {
 public:
  // The value as it was when the call started; replace() waits for it.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)), value_(std::move(other.value_)),
                                  generation_(other.generation_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (slot_) slot_->release(generation_);
    }
    const T& value() const { return value_; }

   private:
    friend class QuiescentSlot;
    Hold(QuiescentSlot* slot, T value, std::uint64_t generation)
        : slot_(slot), value_(std::move(value)), generation_(generation) {}
    QuiescentSlot* slot_;
    T value_;
    std::uint64_t generation_;
  };

  QuiescentSlot() = default;
  explicit QuiescentSlot(T value) : value_(std::move(value)) {}
  QuiescentSlot(const QuiescentSlot&) = delete;
  QuiescentSlot& operator=(const QuiescentSlot&) = delete;

  Hold acquire() {
    std::lock_guard lock(mutex_);
    ++current_holds_;
    own_holds().push_back(this);
    return Hold(this, value_, generation_);
  }

  // The current value without a hold (for a check that calls nothing).
  T peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Installs value; returns once every call that acquired an older value has
  // ended, except those of the calling thread and, when called from inside a
  // call, those waiting here from inside theirs. The old value is destroyed
  // outside the lock.
  void replace(T value) {
    std::unique_lock lock(mutex_);
    [[maybe_unused]] T old = std::exchange(value_, std::move(value));
    ++generation_;
    draining_ += current_holds_;
    current_holds_ = 0;
    const auto& mine = own_holds();
    const auto own = static_cast<std::size_t>(std::count(mine.begin(), mine.end(), this));
    if (own == 0) {
      drained_.wait(lock, [&] { return draining_ == 0; });
    } else {
      parked_ += own;
      drained_.notify_all();
      drained_.wait(lock, [&] { return draining_ <= parked_; });
      parked_ -= own;
    }
    lock.unlock();
  }

 private:
  void release(std::uint64_t generation) {
    auto& mine = own_holds();
    if (auto it = std::find(mine.rbegin(), mine.rend(), this); it != mine.rend()) mine.erase(std::next(it).base());
    std::lock_guard lock(mutex_);
    if (generation == generation_) {
      --current_holds_;
    } else {
      --draining_;
      drained_.notify_all();
    }
  }

  // The slots whose holds this thread has open, once per hold.
  static std::vector<const void*>& own_holds() {
    thread_local std::vector<const void*> holds;
    return holds;
  }

  mutable std::mutex mutex_;
  std::condition_variable drained_;
  T value_{};
  std::uint64_t generation_ = 0;
  std::size_t current_holds_ = 0;  // holds of the current value
  std::size_t draining_ = 0;       // holds of older values
  std::size_t parked_ = 0;         // holds of threads replacing from inside a call
};

}  // namespace quorb
