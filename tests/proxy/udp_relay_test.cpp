#include "proxy/udp_relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "proxy_test_support.h"
#include "support/echo_server.h"
#include "support/name_server.h"

namespace quorb::proxy {
namespace {

using namespace test;
using quorb::test::UdpEchoServer;
using Closed = LocalProxyEvent::ConnectionClosed;
using Established = LocalProxyEvent::ConnectionEstablished;
using ErrorEvent = LocalProxyEvent::Error;

// A SOCKS5 UDP association opened through the proxy.
struct Association {
  explicit Association(std::uint16_t proxy_port) : control(TestSocket::connect_tcp(proxy_port)), udp(TestSocket::udp()) {
    control.send_all(std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13));
    EXPECT_EQ(control.read_exactly(2), std::string("\x05\x00", 2));
    auto reply = control.read_exactly(10);
    EXPECT_EQ(reply.substr(0, 8), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8));
    relay_port = static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply[8]) << 8) | static_cast<std::uint8_t>(reply[9]));
  }
  std::string exchange(const std::string& datagram) {
    udp.send_to(relay_port, datagram);
    return udp.receive();
  }
  TestSocket control;
  TestSocket udp;
  std::uint16_t relay_port = 0;
};

std::uint16_t bound_port(const TestSocket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string port_bytes(std::uint16_t port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}; }

TEST(LocalProxyUdp, DirectDatagrams) {
  UdpEchoServer echo;
  RunningProxy p(hanging_node(), global_mode());
  Association a(p.port);
  auto established = p.sink->wait_for_kind<Established>();
  ASSERT_TRUE(established);
  EXPECT_EQ(*established, (Established{"socks5-udp", "udp-associate", a.relay_port}));

  const std::string v4_head = std::string("\0\0\0\x01\x7f\0\0\x01", 8) + port_bytes(echo.port());
  EXPECT_EQ(a.exchange(socks5_udp_ipv4("127.0.0.1", echo.port(), "one")), v4_head + "one");
  // A dotted name comes back as an IPv4 address; "localhost" as the name.
  EXPECT_EQ(a.exchange(socks5_udp_domain("127.0.0.1", echo.port(), "two")), v4_head + "two");
  EXPECT_EQ(a.exchange(socks5_udp_domain("localhost", echo.port(), "three")),
            std::string("\0\0\0\x03\x09localhost", 14) + port_bytes(echo.port()) + "three");
  EXPECT_EQ(a.exchange(socks5_udp_ipv4("127.0.0.1", echo.port(), "")), v4_head);

  // A fragment is dropped and the association stays open.
  auto fragment = socks5_udp_ipv4("127.0.0.1", echo.port(), "frag");
  fragment[2] = 1;
  a.udp.send_to(a.relay_port, fragment);
  EXPECT_EQ(a.exchange(socks5_udp_ipv4("127.0.0.1", echo.port(), "after")), v4_head + "after");

  // Any source may use the relay; the answer goes back to it.
  auto other = TestSocket::udp();
  other.send_to(a.relay_port, socks5_udp_ipv4("127.0.0.1", echo.port(), "other"));
  EXPECT_EQ(other.receive(), v4_head + "other");

  auto s = p.proxy->stats_snapshot();
  EXPECT_EQ(s.counters["local_proxy.direct_connections"], 6u);
  EXPECT_EQ(s.counters["bytes_up"], 3u + 3 + 5 + 0 + 5 + 5);
  EXPECT_EQ(s.counters["bytes_down"], s.counters["bytes_up"]);
  EXPECT_EQ(echo.datagrams(), 6u);

  a.control.shutdown_write();
  auto closed = p.sink->wait_for_kind<Closed>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (Closed{"socks5-udp", "udp-associate", 0, 0}));
  p.wait_idle();
}

// On a dual-stack listener an IPv4 client arrives as ::ffff:127.0.0.1: it is
// still an IPv4 client, and an IPv6 relay address would be out of its reach.
TEST(LocalProxyUdp, DualStackListenerGivesAnIpv4ClientAnIpv4Relay) {
  UdpEchoServer echo;
  RunningProxy p(hanging_node(), global_mode(), true, "[::]:0");
  Association a(p.port);
  EXPECT_EQ(a.exchange(socks5_udp_ipv4("127.0.0.1", echo.port(), "v4")).substr(10), "v4");
}

TEST(LocalProxyUdp, FailuresAndRejectsKeepTheAssociation) {
  UdpEchoServer echo;
  RunningProxy p(hanging_node(), global_mode());
  Association a(p.port);
  // The direct socket is IPv4: an IPv6 target fails at the send.
  std::string v6 = std::string("\0\0\0\x04", 4) + std::string(15, '\0') + "\x01" + port_bytes(echo.port()) + "x";
  a.udp.send_to(a.relay_port, v6);
  auto e = p.sink->wait_for_kind<ErrorEvent>([](const ErrorEvent& e) { return e.source == "local_proxy.udp_relay"; });
  ASSERT_TRUE(e);
  const std::string target = "::1:" + std::to_string(echo.port());
  EXPECT_TRUE(e->message.starts_with(target + " (failed to send UDP packet to " + target + ": ")) << e->message;
  // A localhost name is refused without an answer.
  a.udp.send_to(a.relay_port, socks5_udp_domain("db.localhost", 53, "q"));
  EXPECT_EQ(a.exchange(socks5_udp_ipv4("127.0.0.1", echo.port(), "ok")).substr(10), "ok");
  EXPECT_EQ(p.counter("local_proxy.rejected_connections"), 1u);
  EXPECT_EQ(p.counter("local_proxy.direct_connections"), 2u);
}

// A target's answer that no longer fits in one datagram with the SOCKS5
// header is that datagram's failure; the association goes on.
TEST(LocalProxyUdp, AnswerTooLargeForADatagramKeepsTheAssociation) {
  UdpEchoServer echo;
  RunningProxy p(hanging_node(), global_mode());
  auto target = TestSocket::udp();  // answers by hand
  const std::uint16_t port = bound_port(target);
  Association a(p.port);
  a.udp.send_to(a.relay_port, socks5_udp_ipv4("127.0.0.1", port, "big?"));
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  char request[16];
  ASSERT_EQ(::recvfrom(target.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
  const std::string big(65500, 'x');  // + 10 header bytes: over IPv4's 65507
  ASSERT_EQ(::sendto(target.fd(), big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len),
            static_cast<ssize_t>(big.size()));
  auto e = p.sink->wait_for_kind<ErrorEvent>([](const ErrorEvent& e) { return e.source == "local_proxy.udp_relay"; });
  ASSERT_TRUE(e);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(e->message.starts_with(where + " (SOCKS5 UDP relay send failed: Message too long")) << e->message;
  EXPECT_EQ(a.exchange(socks5_udp_ipv4("127.0.0.1", echo.port(), "after")).substr(10), "after");
}

TEST(LocalProxyUdp, DirectAnswerTimeLimit) {
  RunningProxy p(hanging_node(), global_mode());
  auto silent = TestSocket::udp();  // bound, never answers
  const std::uint16_t port = bound_port(silent);
  Association a(p.port);
  a.udp.send_to(a.relay_port, socks5_udp_ipv4("127.0.0.1", port, "hello?"));
  auto e = p.sink->wait_for_kind<ErrorEvent>([](const ErrorEvent& e) { return e.source == "local_proxy.udp_relay"; });
  ASSERT_TRUE(e);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(e->message, target + " (UDP relay timed out for " + target + ")");
}

// The direct datagram's name lookup counts against the time limit too: a
// name server that never answers held the association (and left its control
// connection unwatched) for as long as the system resolver waited.
TEST(LocalProxyUdp, DirectNameLookupWithinTheTimeLimit) {
  quorb::test::PrivateNameServer ns(std::map<std::string, std::string>{{"echo.test", "127.0.0.1"}});  // before any thread starts
  UdpEchoServer echo;
  RunningProxy p(hanging_node(), rule_mode_default(policy::RuleAction::direct()));
  Association a(p.port);
  a.udp.send_to(a.relay_port, socks5_udp_domain("silent.test", 9, "q"));
  auto e = p.sink->wait_for_kind<ErrorEvent>([](const ErrorEvent& e) { return e.source == "local_proxy.udp_relay"; });
  ASSERT_TRUE(e) << "no answer to the lookup within the limit";
  EXPECT_EQ(e->message, "silent.test:9 (failed to send UDP packet to silent.test:9: timed out)");
  EXPECT_EQ(ns.server.silent_names_seen(), 1u);
  EXPECT_EQ(a.exchange(socks5_udp_domain("echo.test", echo.port(), "hi")).substr(4 + 1 + 9 + 2), "hi");
}

TEST(LocalProxyUdp, ThroughTheNode) {
  ShadowsocksUdpNode node;
  RunningProxy p(node.connector(), global_mode());
  Association a(p.port);
  EXPECT_EQ(a.exchange(socks5_udp_domain("dns.test", 53, "query")),
            std::string("\0\0\0\x03\x08""dns.test\x00\x35", 15) + "via-node:query");
  EXPECT_EQ(node.targets(), std::vector<std::string>{"udp dns.test:53"});
  EXPECT_EQ(p.counter("local_proxy.proxied_connections"), 1u);
  EXPECT_EQ(p.counter("bytes_down"), 14u);

  p.proxy->replace_connector(bad_key_shadowsocks_node());
  Association b(p.port);
  b.udp.send_to(b.relay_port, socks5_udp_domain("dns.test", 53, "query"));
  auto e = p.sink->wait_for_kind<ErrorEvent>([](const ErrorEvent& e) { return e.source == "local_proxy.udp_relay"; });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "dns.test:53 (handshake failed: shadowsocks crypto error: invalid aead-2022 key encoding)");
}

}  // namespace
}  // namespace quorb::proxy
