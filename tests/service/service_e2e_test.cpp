// The mobile service through a real TUN (root, network namespaces), with
// ss-server nodes whose logs show what each carried: an outbound switch
// during a download and a UDP flow (the download is cut by a reset, the flow
// dropped, later connections and datagrams go through the new node), the
// same switch with TUN off (the running download finishes on the old node),
// and the policy controls as the TUN's traffic sees them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../tun/udp_support.h"
#include "crypto/secure.h"
#include "service/mobile_service.h"
#include "service_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/rig/blob_origin.h"
#include "support/rig/tun_rig.h"
#include "support/temp_dir.h"

namespace quorb::test {
namespace {

using namespace std::chrono_literals;
using service::QuorbMobileService;

// A few MiB: the suite runs on 2-core CI machines, the ASan build included.
constexpr std::size_t kBlobSize = 2 << 20;

NamedRuntime& peer_runtime() {
  static NamedRuntime rt("quorb-svc-e2e", 1);
  return rt;
}

// The app's side of a queued packet runtime: the rig's TUN into feed, poll
// out to the TUN, one thread each way.
class ServicePump {
 public:
  ServicePump(QuorbMobileService& s, int tun_fd) : s_(s), fd_(tun_fd) {
    in_ = std::thread([this] { ingress(); });
    out_ = std::thread([this] { egress(); });
  }
  ~ServicePump() {
    stop_ = true;
    in_.join();
    out_.join();
  }

 private:
  void ingress() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      // A full queue: the app retries; anything else drops the packet.
      while (!stop_) {
        auto r = s_.feed_packet(ByteView(buf.data(), static_cast<std::size_t>(n)));
        if (r || r.error().code != "packet.queue_full") break;
        std::this_thread::sleep_for(200us);
      }
    }
  }
  void egress() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      std::size_t n = 0;
      auto r = s_.poll_packet(buf.data(), buf.size(), &n);
      if (r && *r == service::PollOutcome::Copied) {
        [[maybe_unused]] auto w = ::write(fd_, buf.data(), n);
        continue;
      }
      std::this_thread::sleep_for(200us);
    }
  }

  QuorbMobileService& s_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread in_, out_;
};

// Echoes every datagram from the test host's addresses.
class UdpEcho {
 public:
  std::uint16_t port() const { return echo_.port(); }

 private:
  tun::test::ScriptedUdp echo_{peer_runtime().context(),
                               boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0), [](ByteView in) {
                                 return std::vector<tun::test::ScriptedUdp::Reply>{{Bytes(in.begin(), in.end())}};
                               }};
};

// A UDP socket of the client namespace (made on a thread that enters it;
// the socket stays in that namespace).
int udp_socket_in(const std::string& netns) {
  int fd = -1;
  std::thread([&] {
    const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::close(ns);
  }).join();
  return fd;
}

// Sends a random datagram to the test host and checks that the same bytes come back.
::testing::AssertionResult echoes(int fd, std::uint16_t port) {
  Bytes out(600);
  crypto::random_bytes(out);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, kTestHostV4, &to.sin_addr);
  if (::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return ::testing::AssertionFailure() << "sendto: " << std::strerror(errno);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return ::testing::AssertionFailure() << "no answer";
  Bytes in(2048);
  const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
  in.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (in != out) return ::testing::AssertionFailure() << "answer of " << n << " bytes differs";
  return ::testing::AssertionSuccess();
}

// Lines of a node's log that hold needle.
int log_lines(SsServer& node, std::string_view needle) {
  std::ifstream in(node.process().log_path());
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

std::string ss_node(const std::string& tag, const SsServer& node) {
  return "{\"tag\":\"" + tag + "\",\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(node.port()) +
         ",\"protocol\":\"shadowsocks\",\"cipher\":\"" + node.options().method + "\",\"password\":\"" +
         node.options().password + "\"}";
}

ShadowsocksOptions node_options() {
  ShadowsocksOptions o;
  o.method = "aes-128-gcm";
  return o;
}

std::optional<service::Payload> last_event(QuorbMobileService& s, std::string_view type, std::size_t from = 0) {
  std::optional<service::Payload> found;
  auto events = s.events();
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i].event_type == type) found = events[i].payload;
  return found;
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

class ServiceE2e : public ::testing::Test {
 protected:
  // The service stays the fixture's (the pump must end before it goes).
  QuorbMobileService* start_service(const std::string& nodes_json, config::QuorbPlatform platform, bool tun,
                                    std::vector<policy::RuleSet> rule_sets = {}) {
    auto cfg = built_config(nodes_json, "a");
    cfg.platform = platform;
    cfg.tun_options.enabled = tun;
    cfg.rule_sets = std::move(rule_sets);
    config::QuorbOutboundGroup g;
    g.tag = "default";
    g.group_type = "selector";
    g.selected_outbound = "a";
    g.children = {"a", "b"};
    cfg.groups.push_back(g);
    auto s = QuorbMobileService::create(std::move(cfg));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) return nullptr;
    auto started = (*s)->start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started) return nullptr;
    service = std::move(*s);
    if (tun) pump = std::make_unique<ServicePump>(*service, rig.tun_fd());
    return service.get();
  }
  void TearDown() override {
    pump.reset();
    service.reset();
  }

  // curl in the client namespace (through the TUN), or on the test host
  // through the local proxy's port.
  std::vector<std::string> curl(std::vector<std::string> args, std::optional<std::uint16_t> proxy_port = std::nullopt) {
    std::vector<std::string> argv{"curl", "-sS", "-g", "--max-time", "60"};
    if (proxy_port) argv.insert(argv.end(), {"-x", fmt::format("socks5h://127.0.0.1:{}", *proxy_port)});
    argv.insert(argv.end(), args.begin(), args.end());
    return proxy_port ? argv : rig.in_client(argv);
  }
  // The blob's digest as curl fetched it, or curl's error.
  std::string fetch_sha(const BlobOrigin& origin, std::optional<std::uint16_t> proxy_port = std::nullopt) {
    const auto file = dir.file(fmt::format("fetch-{}", ++fetches));
    auto r = run_command(curl({"-o", file.string(), origin.url()}, proxy_port), 90s);
    if (r.exit_code != 0) return fmt::format("curl exit {}: {}", r.exit_code, r.err);
    return sha256_hex(read_file(file));
  }
  // A download at 256 KiB/s into a file, started on its own thread; returns
  // once 64 KiB have arrived.
  std::future<CommandResult> slow_download(const BlobOrigin& origin, const std::filesystem::path& file,
                                           std::optional<std::uint16_t> proxy_port = std::nullopt) {
    auto argv = curl({"--limit-rate", "256K", "-o", file.string(), origin.url()}, proxy_port);
    auto f = std::async(std::launch::async, [argv] { return run_command(argv, 90s); });
    for (int i = 0; i < 2000 && file_size_or_zero(file) < 64 * 1024 && f.wait_for(0s) != std::future_status::ready;
         ++i)
      std::this_thread::sleep_for(5ms);
    return f;
  }

  TunRig rig;
  TempDir dir{"quorb-service-e2e"};
  int fetches = 0;
  std::unique_ptr<QuorbMobileService> service;
  std::unique_ptr<ServicePump> pump;
};

// TUN on, nodes a and b: a switch to b during a download through a, with a
// UDP flow through a open. Linux bridges through the local proxy (its SOCKS5
// port and UDP ASSOCIATE); windows dials with the engine's own connector.
class HotSwitch : public ServiceE2e, public ::testing::WithParamInterface<config::QuorbPlatform> {};

TEST_P(HotSwitch, CutsTheDownloadDropsTheFlowAndMovesEverythingToTheNewNode) {
  const bool bridge = GetParam() == config::QuorbPlatform::Linux;
  SsServer a(node_options()), b(node_options());
  BlobOrigin origin(kBlobSize);
  UdpEcho echo;
  auto s = start_service("[" + ss_node("a", a) + "," + ss_node("b", b) + "]", GetParam(), true);
  ASSERT_TRUE(s);
  const std::string connect_line = fmt::format("connect to {}:{}", kTestHostV4, origin.port());
  constexpr std::string_view udp_line = "[udp] server receive a packet";

  const int flow = udp_socket_in(rig.netns());
  ASSERT_GE(flow, 0);
  ASSERT_TRUE(echoes(flow, echo.port()));
  EXPECT_EQ(log_lines(a, udp_line), 1);

  const auto file = dir.file("cut");
  auto download = slow_download(origin, file);
  ASSERT_GE(file_size_or_zero(file), 64u * 1024);
  const auto before = s->packet_runtime_status();
  EXPECT_EQ(before.active_tcp_flows, 1u);
  EXPECT_EQ(before.active_udp_flows, 1u);
  EXPECT_EQ(before.active_udp_bridge_sessions, bridge ? 1u : 0u);
  EXPECT_EQ(log_lines(a, connect_line), 1);

  const std::size_t mark = s->events().size();
  std::optional<Result<service::ActiveGroupSnapshot, config::QuorbError>> switched;
  std::thread([&] { switched = s->select_outbound("b"); }).join();
  ASSERT_TRUE(*switched) << (*switched).error().message;

  // Cut by a reset: an orderly close would look like a finished download.
  auto cut = download.get();
  EXPECT_EQ(cut.exit_code, 56) << cut.err;
  EXPECT_NE(cut.err.find("Connection reset by peer"), std::string::npos) << cut.err;
  EXPECT_LT(file_size_or_zero(file), kBlobSize);
  EXPECT_EQ(last_event(*s, "sessions_drained", mark),
            (service::Payload{{"strategy", "close_existing"}, {"tcp_sessions", "1"}, {"udp_sessions", "1"},
                              {"nat_entries", "2"}}));
  const auto applied = last_event(*s, "outbound_switch_applied", mark);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->at("udp_bridge_sessions"), bridge ? "1" : "0");
  const auto after = s->packet_runtime_status();
  EXPECT_EQ(after.last_outbound_switch_closed_tcp_sessions, 1u);
  EXPECT_EQ(after.last_outbound_switch_closed_udp_sessions, 1u);
  EXPECT_EQ(after.last_outbound_switch_udp_bridge_sessions, bridge ? 1u : 0u);
  EXPECT_EQ(after.active_udp_bridge_sessions, 0u);
  EXPECT_EQ(s->state(), service::MobileServiceState::Running);

  // The same socket's next datagram and every new connection go through b.
  EXPECT_TRUE(echoes(flow, echo.port()));
  EXPECT_EQ(log_lines(b, udp_line), 1);
  EXPECT_EQ(fetch_sha(origin), origin.sha());
  EXPECT_EQ(fetch_sha(origin), origin.sha());
  EXPECT_EQ(log_lines(b, connect_line), 2);
  EXPECT_EQ(log_lines(a, connect_line), 1);
  EXPECT_EQ(log_lines(a, udp_line), 1);
  ::close(flow);
  pump.reset();
  ASSERT_TRUE(s->stop());
}

INSTANTIATE_TEST_SUITE_P(Platforms, HotSwitch,
                         ::testing::Values(config::QuorbPlatform::Linux, config::QuorbPlatform::Windows),
                         [](const auto& info) {
                           return info.param == config::QuorbPlatform::Linux ? "LinuxBridge" : "WindowsConnector";
                         });

// TUN off: the local proxy's running connection stays on the old node and
// finishes intact; new ones use the new node.
TEST_F(ServiceE2e, TunOffSwitchLetsTheRunningDownloadFinish) {
  SsServer a(node_options()), b(node_options());
  BlobOrigin origin(kBlobSize);
  auto s = start_service("[" + ss_node("a", a) + "," + ss_node("b", b) + "]", config::QuorbPlatform::Linux, false);
  ASSERT_TRUE(s);
  const auto port = *s->local_proxy_status().port;
  const std::string connect_line = fmt::format("connect to {}:{}", kTestHostV4, origin.port());
  const auto file = dir.file("whole");
  auto download = slow_download(origin, file, port);
  ASSERT_GE(file_size_or_zero(file), 64u * 1024);
  const std::size_t mark = s->events().size();
  ASSERT_TRUE(s->select_outbound("b"));
  EXPECT_FALSE(last_event(*s, "sessions_drained", mark));
  auto whole = download.get();
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(sha256_hex(read_file(file)), origin.sha());
  EXPECT_EQ(fetch_sha(origin, port), origin.sha());
  EXPECT_EQ(log_lines(a, connect_line), 1);
  EXPECT_EQ(log_lines(b, connect_line), 1);
  ASSERT_TRUE(s->stop());
}

// Direct mode sends nothing to the node; a rule set applied at run time
// steers the TUN's connections until a switch rebuilds the engine's policy
// from the configuration.
TEST_F(ServiceE2e, PolicyControlsSeenThroughTheTun) {
  SsServer a(node_options()), b(node_options());
  BlobOrigin origin(kBlobSize);
  const std::string connect_line = fmt::format("connect to {}:{}", kTestHostV4, origin.port());
  // Configured: one set that never matches the origin.
  policy::RuleSet configured{"configured",
                             {policy::Rule{"never", policy::MatchExpr::domain_full("never.test"),
                                           policy::RuleAction::reject(), true}}};
  auto s = start_service("[" + ss_node("a", a) + "," + ss_node("b", b) + "]", config::QuorbPlatform::Linux, true,
                         {configured});
  ASSERT_TRUE(s);

  ASSERT_TRUE(s->set_proxy_mode("direct"));
  EXPECT_EQ(fetch_sha(origin), origin.sha());
  EXPECT_EQ(log_lines(a, connect_line), 0);

  ASSERT_TRUE(s->set_proxy_mode("rule"));
  ASSERT_TRUE(s->apply_rule_set(policy::RuleSet{
      "runtime",
      {policy::Rule{"origin", policy::MatchExpr::ip_cidr(fmt::format("{}/32", kTestHostV4)),
                    policy::RuleAction::reject(), true}}}));
  EXPECT_EQ(s->active_rule_set_count(), 2u);
  EXPECT_NE(fetch_sha(origin).find("curl exit"), std::string::npos);
  EXPECT_EQ(log_lines(a, connect_line), 0);

  ASSERT_TRUE(s->select_outbound("b"));
  EXPECT_EQ(s->active_rule_set_count(), 1u);
  EXPECT_EQ(fetch_sha(origin), origin.sha());  // the configured mode (global) again, through b
  EXPECT_EQ(log_lines(b, connect_line), 1);
  EXPECT_EQ(log_lines(a, connect_line), 0);
  pump.reset();
  ASSERT_TRUE(s->stop());
}

}  // namespace
}  // namespace quorb::test

int main(int argc, char** argv) {
  quorb::test::reexec_in_private_namespaces(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
