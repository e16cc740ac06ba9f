// VLESS (no flow) against v2ray 4.34 on loopback: the request header and the
// first body bytes in one write, the response header read by hand, and a
// 1 MiB body echoed through the node's freedom outbound.
#include <gtest/gtest.h>

#include "protocol/vless/request.h"
#include "protocol/vmess/interop_relay.h"
#include "support/async_test.h"
#include "support/peers.h"

namespace quorb::protocol::vless {
namespace {

namespace asio = boost::asio;
using quorb::test::run_async;

constexpr std::size_t kBody = 1 << 20;

TEST(VlessV2ray, EchoesOneMebibyteAndEndsCleanly) {
  quorb::test::V2rayServer node({.protocol = quorb::test::V2rayProtocol::vless});
  protocol::test::ClosingEchoServer origin(kBody);
  Bytes body = protocol::test::test_body(kBody);
  const std::size_t first = 1000;  // sent with the header
  auto id = parse_vless_uuid(node.options().uuid);
  ASSERT_TRUE(id);
  auto request = vless_build_tcp_request(
      *id, {Bytes(body.begin(), body.begin() + first), std::nullopt, net::TargetAddress::ipv4({127, 0, 0, 1}),
            origin.port()});
  ASSERT_TRUE(request);

  Bytes response_header;
  auto outcome = run_async([&]() -> asio::awaitable<protocol::test::RelayOutcome> {
    auto tcp = co_await protocol::test::dial_loopback(node.port());
    if (!tcp) co_return protocol::test::RelayOutcome{};
    EXPECT_TRUE(co_await net::write_all(*tcp, *request));
    // Response header: version, addons length, addons.
    response_header.resize(2);
    EXPECT_TRUE(co_await net::read_exact(*tcp, response_header));
    Bytes addons(response_header[1]);
    EXPECT_TRUE(co_await net::read_exact(*tcp, addons));
    auto out = co_await protocol::test::relay_body(*tcp, ByteView(body).subspan(first),
                                                   [](net::ProxyStream& s) -> asio::awaitable<void> {
                                                     EXPECT_TRUE(co_await s.shutdown());
                                                   });
    co_return out;
  }());
  EXPECT_EQ(response_header, (Bytes{0x00, 0x00}));
  protocol::test::expect_echoed(outcome, body);
}

}  // namespace
}  // namespace quorb::protocol::vless
