// A thread that logs through the proxy stream logger, the default logger and
// a held logger it uses first then, and reads the system clock, while the
// process exits after spdlog's registry and main's statics are gone, as a
// runtime thread of an app that returns from main without stopping
// everything may.
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/log.h"

namespace {

// Made before spdlog's registry (which is made on the first lookup in main),
// so destroyed after it: the thread's last lines come once the registry is gone.
struct LateLines {
  std::promise<void> go;
  std::future<void> done;
  ~LateLines() {
    go.set_value();
    if (done.valid() && done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::_Exit(3);
  }
} late;

}  // namespace

int main() {
  (void)quorb::SystemClock::instance().unix_millis();  // made after `late`
  quorb::proxy_stream_logger()->info("probe first line");
  quorb::default_log()->info("probe first default line");
  std::promise<void> done;
  late.done = done.get_future();
  std::thread([go = late.go.get_future(), done = std::move(done)]() mutable {
    go.wait();
    quorb::proxy_stream_logger()->info("probe late line");
    quorb::proxy_stream_logger()->flush();
    quorb::default_log()->info("probe late default line");
    quorb::default_log()->flush();
    quorb::held_logger("probe_late")->info("probe late first-use line");
    quorb::held_logger("probe_late")->flush();
    if (quorb::SystemClock::instance().unix_millis() == 0) std::_Exit(4);
    done.set_value();
  }).detach();
  return 0;
}
