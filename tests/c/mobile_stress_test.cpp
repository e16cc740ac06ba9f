// The mobile exports under load (run under ASan and LeakSanitizer in the
// sanitizer build): start/stop cycles with TUN on, and eight threads calling
// every export at once, then destroy during a transfer.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "mobile_configs.h"
#include "netstack/packet.h"
#include "quorb/quorb.h"
#include "support/fd_count.h"

namespace quorb::test {
namespace {

using namespace std::chrono_literals;

// The names of this process's threads, sorted.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.insert(name);
  }
  return out;
}

std::string joined(const std::multiset<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

int thread_count() { return static_cast<int>(thread_names().size()); }

std::string tun_config(const std::string& platform = "linux") {
  MobileInput in;
  in.tun = true;
  in.platform = platform;
  return built_text(built_mobile_config(in));
}

netstack::IpEndpoint v4(std::uint8_t last, std::uint16_t port) {
  const std::uint8_t b[4] = {198, 19, 0, last};
  return {netstack::IpAddress::v4_from(b), port};
}

Bytes syn(std::uint16_t port) {
  return netstack::build_tcp_packet({v4(2, port), v4(9, 80), 1, 0, netstack::kSyn, 1000, {}, {}});
}

bool envelope_parses(char* text) {
  if (!text) return false;
  auto v = json::parse_value(text);
  quorb_free_string(text);
  return v && v->is_object() && v->contains("ok");
}

TEST(MobileStress, StartStopCyclesReturnDescriptorsAndThreads) {
  QuorbMobileService* s = quorb_mobile_service_create(tun_config().c_str());
  ASSERT_NE(s, nullptr) << quorb_last_error();
  // A few cycles first, so that what the runtime makes once exists (each
  // worker's resolver thread, made on its first name lookup).
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(quorb_mobile_service_start(s), 0) << quorb_last_error();
    ASSERT_EQ(quorb_mobile_service_stop(s), 0) << quorb_last_error();
  }
  const int fds = open_fd_count();
  const auto names = thread_names();
  const int threads = static_cast<int>(names.size());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(quorb_mobile_service_start(s), 0) << i << ": " << quorb_last_error();
    ASSERT_EQ(quorb_mobile_service_stop(s), 0) << i << ": " << quorb_last_error();
  }
  // Descriptors and short-lived helper threads (detached drops) end a moment after stop.
  for (int i = 0; i < 200 && (open_fd_count() > fds || thread_count() > threads); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_fd_count(), fds);
  EXPECT_LE(thread_count(), threads) << "before: " << joined(names) << "\nafter: " << joined(thread_names());
  quorb_mobile_service_destroy(s);
}

TEST(MobileStress, EightThreadsOnEveryExportThenDestroy) {
  QuorbMobileService* s = quorb_mobile_service_create(tun_config().c_str());
  ASSERT_NE(s, nullptr) << quorb_last_error();
  ASSERT_EQ(quorb_mobile_service_start(s), 0) << quorb_last_error();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto expect_in = [&](int rc, std::initializer_list<int> allowed) {
    for (int a : allowed)
      if (rc == a) return;
    ++bad;
  };
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::uint8_t buf[2048];
      std::size_t n = 0;
      for (int i = 0; !stop; ++i) {
        switch ((t + i) % 8) {
          case 0: {
            auto p = syn(static_cast<std::uint16_t>(20000 + (t * 1000 + i) % 30000));
            expect_in(quorb_mobile_service_feed_packet(s, p.data(), p.size()), {0, -2});
            break;
          }
          case 1: expect_in(quorb_mobile_service_poll_packet(s, buf, sizeof buf, &n), {0, 1, -3}); break;
          case 2:
            if (!envelope_parses(quorb_mobile_service_status_json(s))) ++bad;
            if (!envelope_parses(quorb_mobile_service_packet_runtime_status_json(s))) ++bad;
            break;
          case 3:
            if (!envelope_parses(quorb_mobile_service_stats_json(s))) ++bad;
            if (!envelope_parses(quorb_mobile_service_events_json(s))) ++bad;
            break;
          case 4:
            if (i % 16 == 4) expect_in(quorb_mobile_service_start(s), {0, -2});
            break;
          case 5:
            if (i % 16 == 5) expect_in(quorb_mobile_service_stop(s), {0, -2});
            break;
          case 6:
            if (i % 32 == 6) expect_in(quorb_mobile_service_start_macos_utun_fd(s, pair[0]), {0, -3});
            break;
          default:
            if (!envelope_parses(quorb_mobile_service_logs_json(s))) ++bad;
            if (!envelope_parses(quorb_mobile_service_local_proxy_status_json(s))) ++bad;
            break;
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Destroy while packets are in flight.
  quorb_mobile_service_stop(s);
  ASSERT_EQ(quorb_mobile_service_start(s), 0) << quorb_last_error();
  for (int i = 0; i < 64; ++i) {
    auto p = syn(static_cast<std::uint16_t>(40000 + i));
    quorb_mobile_service_feed_packet(s, p.data(), p.size());
  }
  quorb_mobile_service_destroy(s);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace quorb::test
