// The mobile service against real nodes: a hot update moves the local
// proxy's new connections to the second ss-server node; a CoilPath node is
// reached through the service's own ingress (the stand-in node). Its origin is
// origin.test, which resolves to loopback only in a private mount namespace
// of this process (its own /etc/hosts), inherited by the peers and curl.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/coilpath_standin.h"
#include "../tun/engine_support.h"
#include "../tun/udp_support.h"
#include "netstack/packet.h"
#include "service/mobile_service.h"
#include "service_fixture.h"
#include "origin_hosts.h"
#include "support/echo_server.h"
#include "support/http_origin.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace quorb;
using namespace std::chrono_literals;

using test::resolve_origin_test_to_loopback;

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

// The default CoilPath hooks: start() brings the ingress up before the local
// proxy, curl reaches origin.test through proxy -> ingress -> node, the pump
// turns the ingress's events into service events, the statistics carry the
// ingress counters, and stop closes the ingress. The proxy and the packet
// bridge dial the ingress's own address, whichever loopback it listens on.
struct IngressListen {
  const char* name;
  const char* listen_addr;  // nullptr: the default 127.0.0.1:0
  const char* dialled;
};

class CoilPathIngressListen : public ::testing::TestWithParam<IngressListen> {};

TEST_P(CoilPathIngressListen, NodeThroughTheIngress) {
  resolve_origin_test_to_loopback();
  test::HttpOrigin origin;
  connector::coilpath::StandIn node;
  std::string extra = ",\"coilpath_max_connections\":8";
  if (GetParam().listen_addr) extra += fmt::format(",\"coilpath_local_listen_addr\":\"{}\"", GetParam().listen_addr);
  auto s = service::QuorbMobileService::create(test::built_config(
      "[" + test::coilpath_node_json("cp", node.port, node.cert.cert.string(), connector::coilpath::kProfile, "px", extra) +
          "]",
      "cp"));
  ASSERT_TRUE(s) << s.error().message;
  auto& svc = **s;
  ASSERT_TRUE(svc.start()) << svc.last_error()->message;
  const auto port = *svc.local_proxy_status().port;
  // The packet runtime's bridge connector dials the ingress.
  auto bridge = svc.packet_connector("test");
  ASSERT_TRUE(bridge);
  const auto ingress_port = bridge->connector.server_port();
  EXPECT_EQ(bridge->connector.server(), GetParam().dialled);
  ASSERT_NE(ingress_port, 0);
  ASSERT_NE(ingress_port, port);

  auto r = test::run_command({"curl", "-sS", "--max-time", "10", "-x", fmt::format("socks5h://127.0.0.1:{}", port),
                              fmt::format("http://origin.test:{}/", origin.port())},
                             20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello");
  auto has = [&](const std::string& type) {
    for (const auto& e : svc.events())
      if (e.event_type == type) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !has("mobile.coilpath.connection_closed"); ++i) std::this_thread::sleep_for(10ms);
  std::vector<service::Payload> accepted;
  for (const auto& e : svc.events())
    if (e.event_type == "mobile.coilpath.connection_accepted") accepted.push_back(e.payload);
  EXPECT_EQ(accepted, (std::vector<service::Payload>{{{"active_connections", "1"}, {"connection_id", "1"}}}));
  EXPECT_TRUE(has("mobile.coilpath.connection_stage"));
  EXPECT_TRUE(has("mobile.coilpath.connection_closed"));
  EXPECT_FALSE(has("mobile.local_proxy_error"));
  const auto st = svc.stats_document();
  EXPECT_EQ(st.tags.at("protocol"), "coilpath");
  EXPECT_EQ(st.counters.at("mobile.coilpath.connections_total"), 1u);
  EXPECT_EQ(st.counters.at("mobile.coilpath.connections_closed_total"), 1u);
  EXPECT_EQ(st.counters.at("mobile.coilpath.connection_errors_total"), 0u);
  EXPECT_EQ(st.gauges.at("mobile.coilpath.active_connections"), 0);
  EXPECT_EQ(st.gauges.at("mobile.coilpath.max_connections"), 8);

  ASSERT_TRUE(svc.stop());
  const auto host = bridge->connector.server().find(':') == std::string::npos
                        ? bridge->connector.server()
                        : "[" + bridge->connector.server() + "]";
  auto closed = test::run_command(
      {"curl", "-sS", "--max-time", "5", "--noproxy", "*", fmt::format("http://{}:{}/", host, ingress_port)}, 10s);
  EXPECT_EQ(closed.exit_code, 7) << closed.err;  // connection refused
}

INSTANTIATE_TEST_SUITE_P(MobileServiceInterop, CoilPathIngressListen,
                         ::testing::Values(IngressListen{"Default", nullptr, "127.0.0.1"},
                                           IngressListen{"Ipv6Loopback", "[::1]:0", "::1"},
                                           IngressListen{"OtherLoopback", "127.0.0.2:0", "127.0.0.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the TUN on, a UDP datagram fed to the packet runtime (to origin.test's
// fake address) goes out through the service's CoilPath datagram factory to
// a UDP echo behind the node, and its answer comes back through poll; the
// statistics count the datagrams and the CoilPath UDP flow.
TEST(MobileServiceInterop, CoilPathDatagramsFromThePacketRuntime) {
  resolve_origin_test_to_loopback();
  test::UdpEchoServer echo;
  connector::coilpath::StandIn node;
  auto cfg = test::built_config(
      "[" + test::coilpath_node_json("cp", node.port, node.cert.cert.string(), connector::coilpath::kProfile, "px") + "]",
      "cp");
  cfg.tun_options.enabled = true;
  auto s = service::QuorbMobileService::create(cfg);
  ASSERT_TRUE(s) << s.error().message;
  auto& svc = **s;
  ASSERT_TRUE(svc.start()) << svc.last_error()->message;
  std::uint8_t buf[2048];
  std::size_t n = 0;
  auto poll = [&] {
    n = 0;
    for (int i = 0; i < 1000; ++i) {
      auto r = svc.poll_packet(buf, sizeof buf, &n);
      if (!r || *r == service::PollOutcome::Copied) return;
      std::this_thread::sleep_for(10ms);
    }
  };
  // origin.test gets a fake address from the DNS detour; its datagrams carry the name to the node.
  ASSERT_TRUE(svc.feed_packet(netstack::build_udp_packet(tun::test::endpoint("198.19.0.2", 40001),
                                                         tun::test::endpoint("192.0.2.53", 53),
                                                         tun::test::dns_query(0x4242, "origin.test"))));
  poll();
  ASSERT_GT(n, 32u);
  const auto fake = fmt::format("{}.{}.{}.{}", buf[n - 4], buf[n - 3], buf[n - 2], buf[n - 1]);
  const std::string ping = "ping-through-coilpath";
  ASSERT_TRUE(svc.feed_packet(netstack::build_udp_packet(tun::test::endpoint("198.19.0.2", 40000),
                                                         tun::test::endpoint(fake.c_str(), echo.port()),
                                                         as_bytes(ping))));
  poll();
  ASSERT_GT(n, ping.size());
  EXPECT_EQ(buf[9], 17);  // UDP
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf) + n - ping.size(), ping.size()), ping);
  const auto st = svc.stats_document();
  EXPECT_EQ(st.counters.at("mobile.coilpath.datagrams_up_total"), 1u);
  EXPECT_EQ(st.counters.at("mobile.coilpath.datagrams_down_total"), 1u);
  // The echo's flow (the detour's local answer keeps none).
  EXPECT_EQ(st.gauges.at("mobile.coilpath.active_udp_flows"), 1);
  EXPECT_EQ(svc.packet_runtime_status().active_udp_flows, 1u);
  ASSERT_TRUE(svc.stop());
}

}  // namespace
