// The TUN start document with the engine settings it gives, the feed and
// poll codes on the packet queues, and the client-handle helpers.
#include <gtest/gtest.h>

#include "config/node_config.h"
#include "ffi/client.h"
#include "ffi/client_encoders.h"
#include "ffi/client_helpers.h"
#include "ffi/client_tun.h"
#include "protocol/vless/request.h"
#include "quorb/quorb.h"
#include "support/engine_inside.h"

namespace quorb::ffi {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<QuorbClient> tun_test_client(std::string_view extra = "") {
  // extra is spliced in before the closing brace, so it must begin with a comma.
  auto c = make_client(std::string(R"({"tag":"t","server_addr":"127.0.0.1","server_port":9,"protocol":"ss",)"
                                   R"("cipher":"aes-128-gcm","password":"x")") +
                       std::string(extra) + "}");
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

struct TunCfgRow {
  const char* doc;
  std::uint16_t mtu;
  tun::Duration connect_timeout;
  std::uint64_t tcp;
  std::uint64_t udp;
};

TEST(TunCfg, StartsTheEngineWithTheDocumentsSettings) {
  // Null, an empty object and an empty array all give 1500, 10s, 4096 TCP and 2048 UDP sessions;
  // the array form is positional, so "[9000,1,2,3]" gives mtu 9000, 1s, 2 TCP and 3 UDP; unknown
  // members are ignored and a zero timeout is kept.
  const TunCfgRow rows[] = {
      {nullptr, 1500, 10s, 4096, 2048},
      {"{}", 1500, 10s, 4096, 2048},
      {"[]", 1500, 10s, 4096, 2048},
      {"[1280,5]", 1280, 5s, 4096, 2048},
      {R"({"mtu":1400,"unknown":{"mtu":1}})", 1400, 10s, 4096, 2048},
      {R"({"max_udp_sessions":3,"connect_timeout_secs":0,"max_tcp_sessions":7})", 1500, 0s, 7, 3},
      {"[9000,1,2,3]", 9000, 1s, 2, 3},
  };
  auto client = tun_test_client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.doc ? row.doc : "NULL");
    // Every row starts and stops the same client, so a stop must leave it ready for the next
    // start.
    ASSERT_EQ(quorb_tun_start(client.get(), row.doc), 0) << quorb_last_error();
    const auto& c = client->tun.running->engine().config();
    EXPECT_EQ(c.mtu, row.mtu);
    EXPECT_EQ(c.connect_timeout, row.connect_timeout);
    EXPECT_EQ(c.max_tcp_sessions, row.tcp);
    EXPECT_EQ(c.max_udp_sessions, row.udp);
    // Everything else is the engine's default, with no local-proxy bridge.
    const tun::TunProxyConfig d;
    EXPECT_EQ(c.name, d.name);
    EXPECT_EQ(c.dns.dns_upstreams, d.dns.dns_upstreams);
    EXPECT_EQ(c.udp_session_timeout, d.udp_session_timeout);
    EXPECT_FALSE(c.local_proxy_bridge_addr);
    EXPECT_EQ(quorb_tun_stop(client.get()), 0);
  }
}

TEST(TunCfg, ReaderErrorsNameTheirPlace) {
  // mtu is a u16, so 70000 fails; a repeated member fails; the array takes at most four elements,
  // so the fifth is trailing at column 10; the text "null" fails although a null pointer gives the
  // defaults.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"mtu":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 12"},
      {R"({"mtu":1,"mtu":2})", "duplicate field `mtu` at line 1 column 14"},
      {"[1,2,3,4,5]", "trailing characters at line 1 column 10"},
      {"null", "invalid type: null, expected struct TunCfg at line 1 column 4"},
  };
  for (const auto& [doc, text] : rows) {
    auto r = read_tun_config(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), text) << doc;
  }
  // Seconds past what the engine's duration holds are clamped.
  auto big = read_tun_config(R"({"connect_timeout_secs":18446744073709551615})");
  ASSERT_TRUE(big);
  EXPECT_GT(big->connect_timeout, 24h * 365 * 100);
}

TEST(TunQueueCodes, FullAndClosedOnTheQueuesThemselves) {
  auto q = tun::TunPacketQueues::make();
  // What QueuedTun's feed and poll do on these ends.
  auto feed = [&](ByteView p) { return feed_code(q.feed.sender.try_send_copy(p)); };
  // poll_code gives 1 when nothing is waiting, 0 with len set on a copy, -2 with len set to the
  // needed size when the buffer is too small, and -3 once the sending end is gone.
  auto poll = [&](std::uint8_t* b, std::size_t cap, std::size_t* len) {
    return poll_code(q.response.receiver.try_receive_into(std::span<std::uint8_t>(b, cap)), cap, len);
  };
  const std::uint8_t packet[20] = {0x45};
  for (std::size_t i = 0; i < tun::kPacketQueueCapacity; ++i) ASSERT_EQ(feed(packet), 0);
  EXPECT_EQ(feed(packet), -2);  // the 4097th
  // Replacing the receiver with a default one closes the feed queue as the sender sees it.
  q.feed.receiver = tun::PacketReceiver();
  EXPECT_EQ(feed(packet), -3);

  std::uint8_t buf[64];
  std::size_t len = 99;
  // On an empty queue len is left untouched.
  EXPECT_EQ(poll(buf, sizeof buf, &len), 1);
  EXPECT_EQ(len, 99u);
  Bytes a(30, 1), b(10, 2);
  ASSERT_TRUE(q.response.sender.try_send(a));
  ASSERT_TRUE(q.response.sender.try_send(b));
  // The 30-byte packet does not fit in 29 bytes; it is still consumed, since the next poll returns
  // the 10-byte one, whose first byte is 2.
  EXPECT_EQ(poll(buf, 29, &len), -2);
  EXPECT_EQ(len, 30u);
  EXPECT_EQ(poll(buf, 10, &len), 0);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(buf[0], 2);
  q.response.sender = tun::PacketSender();
  EXPECT_EQ(poll(buf, sizeof buf, &len), -3);
}

TEST(ClientTun, PolicyIsCopiedAtStartAndChangesArePushed) {
  auto client = tun_test_client(R"(,"proxy_mode":"global")");
  ASSERT_EQ(quorb_tun_start(client.get(), nullptr), 0);
  auto& engine = client->tun.running->engine();
  // Reads the policy config held inside the engine.
  auto engine_policy = [&] { return inside(engine).policy()->read([](const policy::PolicyEngine& e) { return e.config(); }); };
  EXPECT_EQ(engine_policy().mode, policy::ProxyMode::Global);
  // Changing the mode through the client also updates the engine's own copy.
  ASSERT_EQ(quorb_client_set_proxy_mode(client.get(), "direct"), 0);
  EXPECT_EQ(engine_policy().mode, policy::ProxyMode::Direct);
  ASSERT_EQ(quorb_client_apply_rule_set_json(client.get(), R"({"id":"s","rules":[]})"), 0);
  ASSERT_EQ(engine_policy().rule_sets.size(), 1u);
  EXPECT_EQ(engine_policy().rule_sets[0].id, "s");
  // The engine's copy shares nothing with the client's policy.
  EXPECT_NE(static_cast<const void*>(inside(engine).policy().get()), static_cast<const void*>(client->core.policy.get()));
  EXPECT_EQ(quorb_tun_stop(client.get()), 0);
}

TEST(ClientHelpers, Ipv4HostRoutes) {
  // Blanks around the text, tabs and newlines included, are trimmed; only a full dotted-quad IPv4
  // address gets "/32" appended.
  EXPECT_EQ(ipv4_host_route(" 10.0.0.1 "), "10.0.0.1/32");
  EXPECT_EQ(ipv4_host_route("\t192.168.1.254\n"), "192.168.1.254/32");
  EXPECT_EQ(ipv4_host_route("::1"), std::nullopt);
  EXPECT_EQ(ipv4_host_route("example.com"), std::nullopt);
  EXPECT_EQ(ipv4_host_route("10.0.0"), std::nullopt);
  EXPECT_EQ(ipv4_host_route(""), std::nullopt);
}

TEST(ClientHelpers, EndpointHostnames) {
  std::vector<config::QuorbMobileNodeConfig> nodes(4);
  nodes[0].server_addr = " 10.0.0.1 ";
  nodes[0].reality_server_addr = " reality.example ";
  nodes[1].server_addr = "";
  nodes[1].reality_server_addr = " ";
  nodes[2].server_addr = "node.example";
  nodes[2].reality_server_addr = "2001:db8::1";
  nodes[3].server_addr = "::1";
  // Trimmed names from both address members are kept in node order, while blanks and IP literals
  // of either family are skipped, so node 0 keeps only reality.example.
  EXPECT_EQ(node_endpoint_hostnames(nodes), (std::vector<std::string>{"reality.example", "node.example"}));
}

TEST(ClientHelpers, TextsAndMtuMember) {
  // Wrapping an SdkError's text in ClientError::protocol doubles the prefix.
  EXPECT_EQ(ClientError::protocol(SdkError::protocol("x").to_string()).to_string(), "protocol error: protocol error: x");
  EXPECT_EQ(ClientError(ClientError::Kind::Policy, "p").to_string(), "policy error: p");
  EXPECT_EQ(ClientError(ClientError::Kind::Config, "c").to_string(), "config error: c");
  json::Value v = json::Value::object();
  json_insert_mtu(v, 1280);
  EXPECT_EQ(v.dump(), R"({"mtu":1280})");
  // With the two flags given as false and true, tun_supported is off and experimental is on; the
  // other flags checked are all set.
  const auto cap = ProtocolCapability::supported("vless", false, true);
  EXPECT_TRUE(cap.config_parse && cap.build_config && cap.sdk_exposed && cap.url_test_supported && cap.mobile_safe);
  EXPECT_FALSE(cap.tun_supported);
  EXPECT_TRUE(cap.experimental);
}

// Without a transport, the node's connect bytes equal the VLESS encoder's request for the same
// uuid, target and payload, and its UDP bytes match vless_encode_request with the Udp command.
TEST(ClientEncoders, VlessWithoutTransportIsTheEncodersBytes) {
  auto made = make_client(R"({"tag":"v","server_addr":"127.0.0.1","server_port":1,"protocol":"vless",)"
                          R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"})");
  ASSERT_TRUE(made) << made.error();
  const auto& node = *(*made)->core.outbound_client;
  const Bytes payload{1, 2, 3};
  auto built = build_connect_request(node, "example.org", 443, payload);
  ASSERT_TRUE(built);
  auto uuid = protocol::vless::parse_vless_uuid("b831381d-6324-4d53-ad4f-8cda48b30811");
  auto want = protocol::vless::vless_build_tcp_request(
      *uuid, {payload, std::nullopt, net::TargetAddress::domain("example.org"), 443});
  EXPECT_EQ(*built, *want);
  auto udp = build_udp_request(node, "example.org", 53, payload);
  auto want_udp = protocol::vless::vless_encode_request(*uuid, protocol::vless::VlessCommand::Udp,
                                                       net::TargetAddress::domain("example.org"), 53, payload,
                                                       std::nullopt);
  EXPECT_EQ(*udp, *want_udp);
}

TEST(ClientEncoders, CoilPathRefuses) {
  // A CoilPath node refuses both encoders with a protocol error.
  connector::OutboundClient node{connector::OutboundClient::CoilPath{}};
  EXPECT_EQ(build_connect_request(node, "h", 1, {}).error().to_string(),
            "protocol error: CoilPath uses a local-proxy H2/TLS runtime worker and cannot emit standalone "
            "build_connect bytes");
  EXPECT_EQ(build_udp_request(node, "h", 1, {}).error().to_string(),
            "protocol error: CoilPath UDP is not wired into the local-proxy runtime yet");
}

}  // namespace
}  // namespace quorb::ffi
