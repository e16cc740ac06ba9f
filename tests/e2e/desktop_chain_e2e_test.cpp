// The desktop chain on Linux, end to end: the TUN helper daemon runs in a
// client namespace (a veth uplink with a default route, its own resolv.conf);
// the app program (desktop_chain_app, on the public header) asks the plug-in's
// host program to create a TUN with routes for the test host's subnet and the
// fake DNS pool and a DNS server, takes the descriptor the daemon handed over
// and starts a mobile service on it whose node is an ss-server on loopback;
// curl in the client namespace downloads from an origin on the test host by
// address and by name, hash-checked. The daemon opens the device without and
// with the virtio-net header.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/process.h"
#include "support/rig/blob_origin.h"
#include "support/rig/tun_rig.h"
#include "support/temp_dir.h"

namespace quorb::test {
namespace {

using namespace std::chrono_literals;

// Sized for a 2-core CI machine running the ASan build as well.
constexpr std::size_t kBlobSize = 8 << 20;
constexpr const char* kResolv = "search example.test\nnameserver 192.0.2.53\n";

std::string run_ok(const std::vector<std::string>& argv) {
  CommandResult r = run_command(argv);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  EXPECT_EQ(r.exit_code, 0) << cmd << r.err;
  return r.out;
}

int count_matches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class DesktopChain : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    rig_host_setup();
    ns_ = fmt::format("quorb-chain-{}-{}", ::getpid(), serial_++);
    run_ok({"ip", "netns", "add", ns_});
    std::filesystem::create_directories("/etc/netns/" + ns_);
    // No hosts entry for origin.test here: the name is resolved through the TUN.
    std::ofstream("/etc/netns/" + ns_ + "/hosts") << "127.0.0.1 localhost\n";
    std::ofstream("/etc/netns/" + ns_ + "/resolv.conf") << kResolv;
    for (const char* cmd : {"link set lo up", "link add veth0 type veth peer name veth1", "addr add 10.200.0.1/24 dev veth0",
                            "link set veth0 up", "link set veth1 up", "route add default via 10.200.0.2 dev veth0"}) {
      std::vector<std::string> argv = {"ip", "-n", ns_};
      std::istringstream words(cmd);
      for (std::string w; words >> w;) argv.push_back(w);
      run_ok(argv);
    }
    routes_before_ = routes();
    ::setenv("QUORB_TUNHELPER_SOCKET", socket_.c_str(), 1);  // for the host program
  }

  void TearDown() override {
    daemon_.reset();
    ::unsetenv("QUORB_TUNHELPER_SOCKET");
    run_command({"ip", "netns", "del", ns_});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + ns_, ec);
  }

  std::string routes() { return run_ok({"ip", "-n", ns_, "-4", "route", "show", "table", "main"}); }
  std::string links() { return run_ok({"ip", "-n", ns_, "-o", "link", "show"}); }
  std::string resolv() { return read_file("/etc/netns/" + ns_ + "/resolv.conf"); }
  std::string in_client(const std::string& cmd) const { return fmt::format("ip netns exec {} sh -c '{}'", ns_, cmd); }

  void start_daemon(bool vnet) {
    daemon_ = std::make_unique<PeerProcess>("tun-helper");
    daemon_->start({"ip", "netns", "exec", ns_, QUORB_TUN_HELPER_PROGRAM},
                   {"QUORB_TUNHELPER_SOCKET=" + socket_, std::string("QUORB_TUNHELPER_VNET_HDR=") + (vnet ? "1" : "0")});
    for (int i = 0; i < 3000 && !std::filesystem::exists(socket_); ++i) {
      ASSERT_TRUE(daemon_->running()) << daemon_->log_tail();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket_)) << daemon_->log_tail();
  }

  static inline int serial_ = 0;
  std::string ns_, routes_before_;
  TempDir dir_{"quorb-desktop-chain"};
  std::string socket_ = dir_.file("helper.sock").string();
  std::unique_ptr<PeerProcess> daemon_;
};

TEST_P(DesktopChain, DaemonPluginAndLibraryCarryTraffic) {
  const bool vnet = GetParam();
  ShadowsocksOptions o;
  o.method = "aes-128-gcm";
  SsServer node(o);
  BlobOrigin origin(kBlobSize);
  ASSERT_NO_FATAL_FAILURE(start_daemon(vnet));

  const auto input = dir_.write(
      "input.json", fmt::format(R"({{"schema_version":1,"platform":"linux","proxy_mode":"global","selected_outbound":"ss",)"
                                R"("nodes":[{{"tag":"ss","server_addr":"127.0.0.1","server_port":{},"protocol":"shadowsocks",)"
                                R"("cipher":"{}","password":"{}"}}],"dns":{{"fake_dns_enabled":true}},)"
                                R"("tun":{{"enabled":true,"mtu":1500,"address":["172.19.0.1/28"],"dns_servers":["172.19.0.2"]}}}})",
                                node.port(), o.method, o.password));
  const auto options = dir_.write(
      "tun_options.json",
      R"({"enabled":true,"mtu":1500,"address":["172.19.0.1/28"],"routes":["198.19.1.0/24","198.18.0.0/15"],"dns_servers":["172.19.0.2"]})");
  const auto config = dir_.write("config.json", R"({"nodes":[]})");
  const std::string by_address = fmt::format("curl -sS --max-time 120 {} | sha256sum | cut -d\" \" -f1", origin.url());
  const std::string by_name =
      fmt::format("curl -sS --max-time 120 http://origin.test:{}/blob | sha256sum | cut -d\" \" -f1", origin.port());
  const std::string lookup = "getent ahostsv4 origin.test | head -n1 | cut -d\" \" -f1";

  CommandResult r = run_command({QUORB_DESKTOP_CHAIN_APP, QUORB_PLUGIN_HOST, input.string(), options.string(), config.string(),
                                 origin.sha(), in_client(by_address), "fake-ip:" + in_client(lookup), in_client(by_name)},
                                300s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\ndaemon:\n" << daemon_->log_tail();

  // The node carried both downloads: by address, and by name as a domain.
  const std::string node_log = read_file(node.process().log_path());
  EXPECT_GE(count_matches(node_log, fmt::format("connect to 198\\.19\\.1\\.1:{}", origin.port())), 1) << node_log;
  EXPECT_GE(count_matches(node_log, fmt::format("connect to origin\\.test:{}", origin.port())), 1) << node_log;
  // The origin saw two downloads, each from the node's side of the test host.
  const std::string origin_log = read_file(origin.log_path());
  EXPECT_EQ(count_matches(origin_log, "(::ffff:)?198\\.19\\.1\\.1 - - .*\"GET /blob HTTP/1\\.1\" 200"), 2) << origin_log;
  EXPECT_EQ(origin_log.find("172.19.0."), std::string::npos) << origin_log;

  // closeUtun restored routes and resolv.conf; the device went with the last descriptor.
  EXPECT_EQ(routes(), routes_before_);
  EXPECT_EQ(resolv(), kResolv);
  std::string now;
  for (int i = 0; i < 500 && (now = links()).find("utun") != std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(now.find("utun"), std::string::npos) << now;
  EXPECT_TRUE(daemon_->running()) << daemon_->log_tail();
}

INSTANTIATE_TEST_SUITE_P(Offload, DesktopChain, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "VnetHeader" : "RawPackets"; });

}  // namespace
}  // namespace quorb::test

int main(int argc, char** argv) {
  quorb::test::reexec_in_private_namespaces(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
