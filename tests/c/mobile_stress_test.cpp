// The mobile exports under load (run under ASan and LeakSanitizer in the
// sanitizer build): start/stop cycles with TUN on, and eight threads calling
// every export at once, then destroy during a transfer.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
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

// This process's threads by id.
std::set<int> thread_ids() {
  std::set<int> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(std::stoi(e.path().filename()));
  return out;
}

// The threads alive now that are not in `before`, as "id name" texts.
std::vector<std::string> threads_since(const std::set<int>& before) {
  std::vector<std::string> out;
  for (int id : thread_ids()) {
    if (before.contains(id)) continue;
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(in, name);
    out.push_back(std::to_string(id) + " " + name);
  }
  return out;
}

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
  // A few cycles first, so that what is made once exists (the mobile
  // runtime's workers, a lookup thread should a start ever resolve a name).
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(quorb_mobile_service_start(s), 0) << quorb_last_error();
    ASSERT_EQ(quorb_mobile_service_stop(s), 0) << quorb_last_error();
  }
  const int fds = open_fd_count();
  const auto threads = thread_ids();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(quorb_mobile_service_start(s), 0) << i << ": " << quorb_last_error();
    ASSERT_EQ(quorb_mobile_service_stop(s), 0) << i << ": " << quorb_last_error();
  }
  // Every cycle makes threads that end a moment after its stop (each
  // connector's pool runtime and the detached thread that drops it), so a
  // count taken now can hold some of the last cycle's. What is checked: no
  // thread made by the cycles outlives them, and no descriptor is left over.
  // The wait is long for a loaded sanitizer run and ends as soon as both hold.
  for (int i = 0; i < 1000 && (!threads_since(threads).empty() || open_fd_count() > fds); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_fd_count(), fds);
  EXPECT_EQ(threads_since(threads), std::vector<std::string>{});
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
