// Runs the C test program of the client exports: once without a node, and
// once against a Shadowsocks (ss-server), a Trojan and a VMess (v2ray, plain
// TCP) node and a Trojan node over TLS (trojan-gfw).
// Their origin is origin.test, which resolves to loopback only in a private
// mount namespace of this process (its own /etc/hosts), inherited by the
// peers and the program.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/http_origin.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

void resolve_origin_test_to_loopback() {
  static quorb::test::TempDir dir("quorb-c-hosts");
  static bool done = false;
  if (done) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const auto hosts = dir.write("hosts", quorb::test::read_file("/etc/hosts") + "\n127.0.0.1 origin.test\n");
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  done = true;
}

void run_program(std::vector<std::string> args) {
  args.insert(args.begin(), QUORB_CLIENT_API_TEST);
  auto r = quorb::test::run_command(args, 300s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(ClientCApi, WithoutNode) {
  quorb::test::HttpOrigin origin;
  run_program({std::to_string(origin.port())});
}

TEST(ClientCApi, ThroughShadowsocksTrojanVmessAndTrojanTlsNodes) {
  resolve_origin_test_to_loopback();
  quorb::test::HttpOrigin origin;
  quorb::test::ShadowsocksOptions ss_options;
  ss_options.method = "aes-128-gcm";
  quorb::test::SsServer ss(ss_options);
  quorb::test::V2rayOptions trojan_options;
  trojan_options.protocol = quorb::test::V2rayProtocol::trojan;
  quorb::test::V2rayServer trojan(trojan_options);
  quorb::test::V2rayServer vmess;  // VMess over TCP, the default
  quorb::test::TrojanServer trojan_tls;
  run_program({std::to_string(origin.port()), std::to_string(ss.port()), std::to_string(trojan.port()),
               std::to_string(vmess.port()), std::to_string(trojan_tls.port()),
               trojan_tls.certificate().cert.string()});
}

}  // namespace
