// Trojan against v2ray 4.34 on loopback (plain TCP inbound): the request and
// the first body bytes in one write, a 1 MiB body echoed through the node's
// freedom outbound; and a UDP association with one packet each way.
#include <gtest/gtest.h>

#include "protocol/trojan/request.h"
#include "protocol/vmess/interop_relay.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/peers.h"

namespace quorb::protocol::trojan {
namespace {

namespace asio = boost::asio;
using quorb::test::run_async;

// 1 << 20 is 1,048,576 bytes, enough that the echo crosses many reads and writes.
constexpr std::size_t kBody = 1 << 20;
const auto kLoopback = net::TargetAddress::ipv4({127, 0, 0, 1});

TEST(TrojanV2ray, EchoesOneMebibyteAndEndsCleanly) {
  quorb::test::V2rayServer node({.protocol = quorb::test::V2rayProtocol::trojan});
  protocol::test::ClosingEchoServer origin(kBody);
  Bytes body = protocol::test::test_body(kBody);
  // The first 1000 body bytes ride in the Trojan request itself, and relay_body sends the rest
  // afterwards.
  const std::size_t first = 1000;
  // With no transport settings the handshake is bare TCP, matching the plain TCP inbound of the
  // node.
  TrojanSettings settings{trojan_password_hash(node.options().password), std::nullopt};
  auto hs = trojan_build_tcp_request(settings, kLoopback, origin.port(), ByteView(body).first(first));
  ASSERT_TRUE(hs) << hs.error();
  EXPECT_EQ(hs->transport_label, "tcp");

  auto outcome = run_async([&]() -> asio::awaitable<protocol::test::RelayOutcome> {
    auto tcp = co_await protocol::test::dial_loopback(node.port());
    // When the dial fails, a default outcome is returned instead of ending the test inside the
    // coroutine.
    if (!tcp) co_return protocol::test::RelayOutcome{};
    EXPECT_TRUE(co_await net::write_all(*tcp, hs->wire));
    // The callback given to relay_body shuts the stream down and expects that shutdown to succeed.
    co_return co_await protocol::test::relay_body(*tcp, ByteView(body).subspan(first),
                                                  [](net::ProxyStream& s) -> asio::awaitable<void> {
                                                    EXPECT_TRUE(co_await s.shutdown());
                                                  });
  }());
  protocol::test::expect_echoed(outcome, body);
}

TEST(TrojanV2ray, UdpPacketRoundTrip) {
  quorb::test::V2rayServer node({.protocol = quorb::test::V2rayProtocol::trojan});
  quorb::test::UdpEchoServer origin;
  const std::string payload = "one datagram through a trojan node";
  // The UDP command request carries an empty payload. The datagram follows as its own UDP frame.
  auto request = trojan_encode_request(trojan_password_hash(node.options().password), kTrojanCommandUdp, kLoopback,
                                       origin.port(), {});
  ASSERT_TRUE(request);
  auto packet = trojan_encode_udp_packet(kLoopback, origin.port(), as_bytes(payload));
  ASSERT_TRUE(packet);
  auto reply = run_async([&]() -> asio::awaitable<TrojanResult<TrojanUdpPacket>> {
    auto tcp = co_await protocol::test::dial_loopback(node.port());
    Bytes wire = *request;
    // The request and the frame are sent in one write.
    put_bytes(wire, *packet);
    EXPECT_TRUE(co_await net::write_all(*tcp, wire));
    // The reply: address (7 bytes for IPv4), length, CR LF, payload.
    Bytes head(7 + 4);
    EXPECT_TRUE(co_await net::read_exact(*tcp, head));
    // The big-endian length sits right after the 7 address bytes. Reading exactly that many bytes
    // leaves nothing over, which trojan_decode_udp_packet requires.
    Bytes rest(load_be16(head.data() + 7));
    EXPECT_TRUE(co_await net::read_exact(*tcp, rest));
    put_bytes(head, rest);
    co_return trojan_decode_udp_packet(head);
  }());
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->source, kLoopback);
  EXPECT_EQ(reply->port, origin.port());
  EXPECT_EQ(std::string(as_chars(reply->payload)), payload);
}

}  // namespace
}  // namespace quorb::protocol::trojan
