// The mobile service against real nodes: a hot update moves the local
// proxy's new connections to the second ss-server node. Its origin is
// origin.test, which resolves to loopback only in a private mount namespace
// of this process (its own /etc/hosts), inherited by the peers and curl.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/mobile_service.h"
#include "service_fixture.h"
#include "support/http_origin.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace quorb;
using namespace std::chrono_literals;

void resolve_origin_test_to_loopback() {
  static test::TempDir dir("quorb-service-hosts");
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const auto hosts = dir.write("hosts", test::read_file("/etc/hosts") + "\n127.0.0.1 origin.test\n");
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

std::string ss_node(const std::string& tag, std::uint16_t port, const test::ShadowsocksOptions& o) {
  return "{\"tag\":\"" + tag + "\",\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(port) +
         ",\"protocol\":\"shadowsocks\",\"cipher\":\"" + o.method + "\",\"password\":\"" + o.password + "\"}";
}

TEST(MobileServiceInterop, HotUpdateMovesNewConnectionsToTheSecondNode) {
  resolve_origin_test_to_loopback();
  test::HttpOrigin origin;
  test::ShadowsocksOptions o;
  o.method = "aes-128-gcm";
  auto first = std::make_unique<test::SsServer>(o);
  test::SsServer second(o);
  auto s = service::QuorbMobileService::create(
      test::built_config("[" + ss_node("ss", first->port(), o) + "," + ss_node("ss2", second.port(), o) + "]"));
  ASSERT_TRUE(s) << s.error().message;
  auto& svc = **s;
  ASSERT_TRUE(svc.start());
  const auto port = *svc.local_proxy_status().port;
  auto fetch = [&] {
    return test::run_command({"curl", "-sS", "--max-time", "10", "-x", fmt::format("socks5h://127.0.0.1:{}", port),
                              fmt::format("http://origin.test:{}/", origin.port())},
                             20s);
  };
  auto r = fetch();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello");

  ASSERT_TRUE(svc.set_selected_outbound("ss2"));
  ASSERT_EQ(svc.hot_update_local_proxy(), true);
  first.reset();  // only the second node is left
  r = fetch();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello");
  ASSERT_TRUE(svc.stop());
}

}  // namespace
