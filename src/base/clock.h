/*
 * Time sources behind one interface: steady time for intervals and wall time for timestamps. The
 * time comes either from the system clocks or from a manual clock that tests move by hand.
 * ManualClock keeps both as atomic tick counts, so one thread can advance it while others read.
 */
#pragma once
// Injectable time source, so TTL and time-out logic is tested without sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorb {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // Whole seconds / milliseconds since the Unix epoch; 0 before it.
  std::uint64_t unix_seconds() const;
  std::uint64_t unix_millis() const;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& instance();
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  // Only the wall time is set here; steady time starts at 0, as with the default constructor.
  explicit ManualClock(std::chrono::system_clock::time_point wall) : wall_(wall.time_since_epoch().count()) {}
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
  }
  // Moves both clocks by the same span; duration_cast drops any part finer than each clock's own
  // tick.
  void advance(std::chrono::nanoseconds d) {
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> steady_{0};
  std::atomic<std::chrono::system_clock::rep> wall_{0};
};

}  // namespace quorb
