// Runs the C program of the client's TUN exports and request encoders:
// its tables without peers; its pump of the rig's TUN with curl through an
// ss-server node and directly; and its encoders against ss-server, v2ray
// (Trojan and VLESS over plain TCP), dante and tinyproxy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "support/free_port.h"
#include "support/http_origin.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/rig/blob_origin.h"
#include "support/rig/tun_rig.h"
#include "support/temp_dir.h"

namespace quorb::test {
namespace {

using namespace std::chrono_literals;

// 4 << 20 is 4,194,304, the size handed to each BlobOrigin in the pump tests.
constexpr std::size_t kBlobSize = 4 << 20;

// Puts the C test program named by QUORB_CLIENT_TUN_API_TEST in front of the mode arguments and
// runs it with a 200 s limit. The TUN tests pass the rig's TUN descriptor both as inherit_fd and
// as a decimal argument, so the child can use the number it is given.
CommandResult run_program(const std::vector<std::string>& args, int inherit_fd = -1) {
  std::vector<std::string> argv{std::string(QUORB_CLIENT_TUN_API_TEST)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, 200s, inherit_fd);
}

// dante-server on loopback without authentication, CONNECT only.
class DanteServer {
 public:
  DanteServer() : port_(free_tcp_port()) {
    auto config = process_.write_file("danted.conf", fmt::format(R"(logoutput: stderr
internal: 127.0.0.1 port = {}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}
)",
                                                                 port_));
    process_.start({"danted", "-f", config.string(), "-N", "1"});
    process_.wait_tcp_listening(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  PeerProcess process_{"danted"};
};

// tinyproxy on loopback, in the foreground.
class Tinyproxy {
 public:
  Tinyproxy() : port_(free_tcp_port()) {
    auto config = process_.write_file(
        "tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n", port_));
    process_.start({"tinyproxy", "-d", "-c", config.string()});
    process_.wait_tcp_listening(port_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  PeerProcess process_{"tinyproxy"};
};

// A UDP echo on 127.0.0.1 that keeps what it received.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The 100 ms receive timeout makes recvfrom return often enough for the loop to see stop_.
    // Without it, the destructor's join could wait forever on an idle socket.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A timeout returns -1 and an empty datagram returns 0; both are skipped without an echo.
        if (n <= 0) continue;
        {
          // received_ is also read by received() from the test thread, hence the lock.
          std::lock_guard lock(mutex_);
          received_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The thread sees stop_ within one receive timeout. The descriptor is closed only after join, so
  // the thread never reads from a closed fd.
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, so callers can inspect it while the thread keeps
  // appending.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Exit code 0 is the pass signal; stdout and stderr are attached to the failure message.
TEST(ClientTunCApi, TablesWithoutPeers) {
  auto r = run_program({"tables"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The program gets, in order: the config path, the TUN fd number, a command prefix that runs
// inside the rig's network namespace, the origin URL and its digest, the URL again, and the node's
// log path.
TEST(ClientTunCApi, PumpsTheRigThroughTheNodeAndDirectly) {
  TunRig rig;
  ShadowsocksOptions o;
  o.method = "aes-128-gcm";
  SsServer node(o);
  BlobOrigin origin(kBlobSize);
  TempDir dir("quorb-client-tun-e2e");
  // proxy_mode global with the node's port and password; the doubled braces escape literal JSON
  // braces for fmt.
  const auto config = dir.write(
      "client.json", fmt::format(R"({{"tag":"ss","server_addr":"127.0.0.1","server_port":{},"protocol":"ss",)"
                                 R"("cipher":"aes-128-gcm","password":"{}","proxy_mode":"global"}})",
                                 node.port(), o.password));
  auto r = run_program({"e2e", config.string(), std::to_string(rig.tun_fd()),
                        fmt::format("ip netns exec {}", rig.netns()), origin.url(), origin.sha(), origin.url(),
                        node.process().log_path().string()},
                       rig.tun_fd());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The C pump on a TUN with vnet headers and offloads, the engine direct.
TEST(ClientTunCApi, PumpsAnOffloadingTun) {
  TunRig rig(1500, true);
  BlobOrigin origin(kBlobSize);
  TempDir dir("quorb-client-tun-offload");
  const auto config = dir.write(
      "client.json", R"({"tag":"d","server_addr":"127.0.0.1","server_port":9,"protocol":"ss",)"
                     R"("cipher":"aes-128-gcm","password":"x","proxy_mode":"direct"})");
  // Unlike the e2e case, no node is started, proxy_mode is direct, and the program gets one URL
  // and no log path.
  auto r = run_program({"offload", config.string(), std::to_string(rig.tun_fd()),
                        fmt::format("ip netns exec {}", rig.netns()), origin.url(), origin.sha()},
                       rig.tun_fd());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Every peer is started before the program runs and stopped by its destructor after the checks.
// The program reads the ports positionally: origin, ss, trojan, vless, dante, tinyproxy, udp echo,
// then the ss port a second time.
TEST(ClientTunCApi, EncodersAgainstRealPeers) {
  HttpOrigin origin(true);
  ShadowsocksOptions ss_options;
  ss_options.method = "aes-128-gcm";
  SsServer ss(ss_options);
  V2rayOptions trojan_options;
  trojan_options.protocol = V2rayProtocol::trojan;
  V2rayServer trojan(trojan_options);
  V2rayOptions vless_options;
  vless_options.protocol = V2rayProtocol::vless;
  V2rayServer vless(vless_options);
  DanteServer dante;
  Tinyproxy tinyproxy;
  UdpEcho udp;
  auto r = run_program({"encoders", std::to_string(origin.port()), std::to_string(ss.port()),
                        std::to_string(trojan.port()), std::to_string(vless.port()), std::to_string(dante.port()),
                        std::to_string(tinyproxy.port()), std::to_string(udp.port()), std::to_string(ss.port())});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  // The Shadowsocks request's first data reached the origin; so did the datagram.
  bool seen = false;
  // Every recorded request is scanned, because other encoders may also have reached the origin.
  for (const auto& req : origin.requests()) seen |= req.target == "/?via=shadowsocks";
  EXPECT_TRUE(seen);
  // Exactly one datagram must have arrived, and it must carry this text.
  EXPECT_EQ(udp.received(), std::vector<std::string>{"quorb-datagram"});
}

}  // namespace
}  // namespace quorb::test

// Re-executes in private namespaces before anything else runs. The new network namespace starts
// with lo down, so it is raised before any test; if that fails, the binary exits 1.
int main(int argc, char** argv) {
  quorb::test::reexec_in_private_namespaces(argc, argv);
  if (std::system("ip link set lo up") != 0) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
