#include "base/clock.h"

namespace quorb {

std::uint64_t Clock::unix_seconds() const {
  auto d = wall_now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::uint64_t Clock::unix_millis() const {
  auto d = wall_now().time_since_epoch();
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Never destroyed: runtime threads still read the time while the process
// exits (a relay's last event into a ring, say).
const SystemClock& SystemClock::instance() {
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

}  // namespace quorb
