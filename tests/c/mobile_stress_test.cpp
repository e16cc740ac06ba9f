// The mobile exports under load (run under ASan and LeakSanitizer in the
// sanitizer build): start/stop cycles with TUN on, and eight threads calling
// every export at once, then destroy during a transfer. The controls of the
// mobile service and of the client handle on several threads while traffic
// flows (for the ThreadSanitizer build).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "mobile_configs.h"
#include "netstack/packet.h"
#include "quorb/quorb.h"
#include "support/echo_server.h"
#include "support/fd_count.h"
#include "support/free_port.h"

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

// Runs body(thread, round) on `count` threads for `time`.
template <class Body>
void on_threads(int count, std::chrono::milliseconds time, Body body) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) body(t, i);
    });
  std::this_thread::sleep_for(time);
  stop = true;
  for (auto& t : threads) t.join();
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
  std::atomic<int> bad{0};
  auto expect_in = [&](int rc, std::initializer_list<int> allowed) {
    for (int a : allowed)
      if (rc == a) return;
    ++bad;
  };
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  on_threads(8, 1500ms, [&](int t, int i) {
    std::uint8_t buf[2048];
    std::size_t n = 0;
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
  });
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

// Two nodes that refuse (nothing listens on their port), TUN on.
std::string two_node_config() {
  const std::string node = R"("server_addr":"127.0.0.1","server_port":9,"protocol":"shadowsocks",)"
                           R"("cipher":"aes-128-gcm","password":"p")";
  auto parsed = config::parse_mobile_config(
      R"({"schema_version":1,"platform":"linux","proxy_mode":"global","selected_outbound":"a","nodes":[)"
      R"({"tag":"a",)" + node + R"(},{"tag":"b",)" + node + R"(}],"tun":{"enabled":true,"mtu":1500}})");
  if (!parsed) return {};
  auto built = config::build_mobile_config(*parsed);
  return built ? built_text(*built) : std::string{};
}

// The controls that change what the packet runtime reads (selection, mode,
// rule sets, the UDP bridge cache, URL tests) from several threads while
// packets come in: run under ThreadSanitizer, this shows unordered reads of
// what a control replaces.
TEST(MobileStress, ControlsWhilePacketsFlow) {
  const std::string config = two_node_config();
  ASSERT_FALSE(config.empty());
  QuorbMobileService* s = quorb_mobile_service_create(config.c_str());
  ASSERT_NE(s, nullptr) << quorb_last_error();
  ASSERT_EQ(quorb_mobile_service_start(s), 0) << quorb_last_error();
  std::atomic<int> bad{0};
  std::atomic<int> switched{0};
  auto check = [&](char* text) {
    if (!envelope_parses(text)) ++bad;
  };
  const char* rule_set = R"({"id":"rs","rules":[{"id":"a","matcher":{"DomainSuffix":"test"},"action":"Direct","enabled":true}]})";
  on_threads(6, 1500ms, [&](int t, int i) {
    std::uint8_t buf[2048];
    std::size_t n = 0;
    switch (t) {
      case 0: {
        auto p = syn(static_cast<std::uint16_t>(20000 + i % 30000));
        quorb_mobile_service_feed_packet(s, p.data(), p.size());
        break;
      }
      case 1: quorb_mobile_service_poll_packet(s, buf, sizeof buf, &n); break;
      case 2: {
        char* answer = quorb_mobile_service_select_outbound_json(s, i % 2 ? "a" : "b");
        if (answer && std::string_view(answer).find("\"ok\":true") != std::string_view::npos) ++switched;
        check(answer);
        break;
      }
      case 3:
        check(quorb_mobile_service_set_proxy_mode_json(s, i % 2 ? "rule" : "global"));
        check(i % 2 ? quorb_mobile_service_apply_rule_set_json(s, rule_set)
                    : quorb_mobile_service_reset_udp_bridge_cache_json(s));
        break;
      case 4:
        check(quorb_mobile_service_url_test_json(s, i % 2 ? "a" : "b", "http://origin.test/", 500));
        if (i % 8 == 0) check(quorb_mobile_service_auto_select_outbound_json(s, "http://origin.test/", 500, 0));
        break;
      default:
        check(quorb_mobile_service_test_rule_json(s, "x.test"));
        check(quorb_mobile_service_groups_json(s));
        check(quorb_mobile_service_active_groups_json(s));
        check(quorb_mobile_service_stats_json(s));
        break;
    }
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(switched.load(), 0);
  quorb_mobile_service_destroy(s);
}

// One CONNECT through the local proxy on `port` to the echo server; false
// when any step fails (the proxy may be stopped at the time).
bool echo_through_proxy(std::uint16_t port, std::uint16_t echo_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(echo_port) + " HTTP/1.1\r\n\r\nping";
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string got;
  char buf[256];
  for (ssize_t n; ok && !got.ends_with("ping") && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ::close(fd);
  return got.ends_with("ping");
}

std::atomic<int> g_client_events{0};
void count_event(const char*) { ++g_client_events; }
int accept_socket(int, void*) { return 1; }

// The client handle's controls, its local proxy's start and stop and its
// TUN engine on several threads while connections pass the proxy.
TEST(ClientStress, ControlsWhileTrafficFlows) {
  TcpEchoServer echo;
  QuorbClient* c = quorb_client_create(
      R"({"tag":"d","server_addr":"127.0.0.1","server_port":9,"protocol":"ss","cipher":"aes-128-gcm",)"
      R"("password":"x","proxy_mode":"direct"})");
  ASSERT_NE(c, nullptr) << quorb_last_error();
  const std::uint16_t port = free_tcp_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(quorb_local_proxy_start(c, listen.c_str()), port) << quorb_last_error();
  std::atomic<int> echoed{0};
  const char* rule_set = R"({"id":"rs","rules":[{"id":"a","matcher":{"DomainSuffix":"test"},"action":"Direct","enabled":true}]})";
  auto take = [](char* text) { quorb_free_string(text); };
  on_threads(7, 1500ms, [&](int t, int i) {
    std::uint8_t buf[2048];
    std::size_t n = 0;
    switch (t) {
      case 0:
      case 1:
        if (echo_through_proxy(port, echo.port())) ++echoed;
        break;
      case 2:
        if (i % 8 == 7) {
          quorb_local_proxy_stop(c);
          quorb_local_proxy_start(c, listen.c_str());
        }
        quorb_local_proxy_is_running(c);
        std::this_thread::sleep_for(5ms);
        break;
      case 3:
        quorb_client_set_proxy_mode(c, i % 2 ? "rule" : "direct");
        quorb_client_apply_rule_set_json(c, rule_set);
        break;
      case 4:
        take(quorb_stats_snapshot(c));
        take(quorb_client_summary(c));
        take(quorb_client_proxy_mode(c));
        take(quorb_client_test_rule(c, "x.test"));
        quorb_client_rule_set_count(c);
        break;
      case 5:
        quorb_set_event_callback(c, i % 2 ? count_event : nullptr);
        quorb_set_socket_protector(i % 2 ? accept_socket : nullptr, nullptr);
        break;
      default:
        if (i % 64 == 0) quorb_tun_start(c, R"({"mtu":1500})");
        if (i % 64 == 32) quorb_tun_stop(c);
        {
          auto p = syn(static_cast<std::uint16_t>(20000 + i % 30000));
          quorb_tun_feed_packet(c, p.data(), p.size());
        }
        quorb_tun_poll_response(c, buf, sizeof buf, &n);
        quorb_tun_is_running(c);
        break;
    }
  });
  quorb_set_socket_protector(nullptr, nullptr);
  EXPECT_GT(echoed.load(), 0);
  quorb_client_destroy(c);
}

// ---- the socket protector reads the service while it starts and stops ----

QuorbMobileService* g_protected_service = nullptr;
std::atomic<int> g_protector_calls{0};

// A protector that takes a while (a binder call, say) and reads the service
// through exports the header allows from any thread.
int reading_protector(int fd, void* user_data) {
  (void)fd;
  (void)user_data;
  std::this_thread::sleep_for(30ms);
  quorb_free_string(quorb_mobile_service_local_proxy_status_json(g_protected_service));
  quorb_free_string(quorb_mobile_service_packet_runtime_status_json(g_protected_service));
  quorb_free_string(quorb_mobile_service_stats_json(g_protected_service));
  ++g_protector_calls;
  return 1;
}

int loopback_socket(std::uint16_t port, bool listen_on) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int r = listen_on ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                          : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  if (listen_on) ::listen(fd, 512);
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The service's local proxy port, 0 when none runs.
std::uint16_t proxy_port(QuorbMobileService* s) {
  char* text = quorb_mobile_service_local_proxy_status_json(s);
  auto v = json::parse_value(text ? text : "");
  quorb_free_string(text);
  if (!v || !(*v)["data"]["port"].is_number_unsigned()) return 0;
  return static_cast<std::uint16_t>((*v)["data"]["port"].get<unsigned>());
}

// A SOCKS5 CONNECT to 127.0.0.1:target through the proxy; the reply is not
// awaited past 2 s.
void socks5_dial(std::uint16_t proxy, std::uint16_t target) {
  int fd = loopback_socket(proxy, false);
  if (fd < 0) return;
  const std::uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                              static_cast<std::uint8_t>(target)};
  (void)::send(fd, req, sizeof req, MSG_NOSIGNAL);
  std::uint8_t reply[12];
  (void)::recv(fd, reply, sizeof reply, MSG_WAITALL);
  ::close(fd);
}

// Fails the process when the cycles are still running after 120 s.
struct Watchdog {
  explicit Watchdog(const char* what) : thread([this, what] {
    for (int i = 0; i < 12000 && !done; ++i) std::this_thread::sleep_for(10ms);
    if (!done) {
      std::fprintf(stderr, "%s: still waiting after 120 s (deadlock)\n", what);
      std::_Exit(1);
    }
  }) {}
  ~Watchdog() {
    done = true;
    thread.join();
  }
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST(MobileStress, ProtectorReadsTheServiceWhileItStartsAndStops) {
  QuorbMobileService* s = quorb_mobile_service_create(tun_config().c_str());
  ASSERT_NE(s, nullptr) << quorb_last_error();
  g_protected_service = s;
  const int target = loopback_socket(0, true);
  ASSERT_GE(target, 0);
  const std::uint16_t target_port = bound_port(target);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      int fd = ::accept(target, nullptr, nullptr);
      if (fd >= 0) ::close(fd);
    }
  });
  quorb_set_socket_protector(reading_protector, nullptr);
  std::vector<std::thread> dialers;
  for (int t = 0; t < 4; ++t) {
    dialers.emplace_back([&] {
      while (!stop) {
        if (auto port = proxy_port(s)) {
          socks5_dial(port, target_port);
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
    });
  }
  {
    Watchdog dog("start and stop with a reading protector");
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(quorb_mobile_service_start(s), 0) << quorb_last_error();
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(quorb_mobile_service_stop(s), 0) << quorb_last_error();
    }
  }
  EXPECT_GT(g_protector_calls.load(), 0);
  stop = true;
  for (auto& t : dialers) t.join();
  ::shutdown(target, SHUT_RDWR);
  ::close(target);
  acceptor.join();
  quorb_set_socket_protector(nullptr, nullptr);
  quorb_mobile_service_destroy(s);
}

}  // namespace
}  // namespace quorb::test
