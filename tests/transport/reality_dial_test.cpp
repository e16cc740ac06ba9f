// dial_transport's REALITY layer against the REALITY stand-in
// (tests/peers/reality-server.mjs): forced and automatic key shares, the one
// x25519-only retry, refusals, and gRPC over REALITY.
#include <gtest/gtest.h>

#include "crypto/key_exchange.h"
#include "h2_test_util.h"
#include "peer_util.h"
#include "support/async_test.h"
#include "support/free_port.h"
#include "support/process.h"
#include "transport/transport_stack.h"

namespace quorb::transport {
namespace {
using namespace test;
using quorb::test::run_async;

constexpr const char* kServerName = "www.example.com";

std::string key_text(ByteView key) { return base64_encode(key, Base64Alphabet::UrlSafe, false); }

class RealityStandIn {
 public:
  explicit RealityStandIn(const std::string& mode, std::vector<std::string> extra = {}) : process_("reality-server") {
    port_ = quorb::test::free_tcp_port();
    std::vector<std::string> argv{"node",           (quorb::test::peers_dir() / "reality-server.mjs").string(),
                                  "--port",         std::to_string(port_),
                                  "--private-key",  key_text(key_.private_key),
                                  "--short-ids",    "a1b2",
                                  "--server-names", kServerName,
                                  "--mode",         mode};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_.start(argv);
    process_.wait_output("listening");
  }
  TransportNode node() const { return {"reality-node", "127.0.0.1", port_, "vless"}; }
  TrojanTransportConfig settings(std::string keyshare, TransportKind kind = TransportKind::Tcp) const {
    TrojanTransportConfig s;
    s.transport = kind;
    s.reality = TrojanRealityConfig{kServerName, key_text(key_.public_key), "a1b2",
                                    "chrome",    std::move(keyshare),       std::nullopt};
    return s;
  }
  quorb::test::PeerProcess& process() { return process_; }

 private:
  crypto::X25519KeyPair key_ = crypto::x25519_generate();
  quorb::test::PeerProcess process_;
  std::uint16_t port_ = 0;
};

asio::awaitable<net::ConnectorResult<std::string>> dial_and_echo(TransportNode node, TrojanTransportConfig s) {
  auto stream = co_await dial_transport(node, "target.example", 443, &s);
  if (!stream) co_return std::unexpected(stream.error());
  EXPECT_TRUE(co_await net::write_all(**stream, as_bytes("ping")));
  Bytes back(4);
  EXPECT_TRUE(co_await net::read_exact(**stream, back));
  co_return std::string(as_chars(back));
}

TEST(RealityDial, ForcedX25519CarriesBytes) {
  RealityStandIn peer("normal");
  LogCapture log;
  auto r = run_async(dial_and_echo(peer.node(), peer.settings("x25519")));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "ping");
  EXPECT_EQ(log.wait_for("established REALITY transport to 127.0.0.1:").size(), 1u);
  EXPECT_NE(log.lines().back().find("with server_name='www.example.com' keyshare='x25519'"), std::string::npos);
}

TEST(RealityDial, AutoRetriesOnceWithX25519OnANewConnection) {
  RealityStandIn peer("refuse-hybrid");
  LogCapture log;
  auto r = run_async(dial_and_echo(peer.node(), peer.settings("auto")));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "ping");
  EXPECT_EQ(log.wait_for("REALITY auto keyshare failed with hybrid first attempt (").size(), 1u);
  EXPECT_EQ(log.wait_for("keyshare='auto'").size(), 1u);  // still "auto" after the fallback
  EXPECT_NE(peer.process().wait_output("refused hybrid"), "");
  EXPECT_NE(peer.process().wait_output("handshake ok").find("group=001d"), std::string::npos);
}

TEST(RealityDial, ForcedHybridFailsAtOnceWithItsHint) {
  RealityStandIn peer("refuse-hybrid");
  LogCapture log;
  auto r = run_async(dial_and_echo(peer.node(), peer.settings("x25519mlkem768")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Handshake);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(
      text.starts_with("handshake failed: REALITY TLS handshake failed (server_name='www.example.com', "
                       "fingerprint='chrome', alpn='<none>', keyshare='x25519mlkem768', short_id_len=4): "))
      << text;
  EXPECT_TRUE(
      text.ends_with("; forced x25519mlkem768 failed, so this node or its REALITY stack may not support the "
                     "hybrid group; retry with reality_keyshare=auto or x25519"))
      << text;
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("retrying x25519-only"), std::string::npos) << line;
}

TEST(RealityDial, AutoWithBothAttemptsFailingReportsBoth) {
  RealityStandIn peer("normal");
  auto s = peer.settings("auto");
  s.reality->public_key = key_text(crypto::x25519_generate().public_key);  // not the server's
  auto r = run_async(dial_and_echo(peer.node(), s));
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().to_string();
  EXPECT_TRUE(
      text.starts_with("handshake failed: REALITY auto keyshare failed (server_name='www.example.com', "
                       "fingerprint='chrome', alpn='<none>', keyshare='auto', short_id_len=4)"))
      << text;
  EXPECT_NE(text.find("; hybrid attempt error: "), std::string::npos) << text;
  EXPECT_NE(text.find("; x25519 fallback error: "), std::string::npos) << text;
}

TEST(RealityDial, RefusedOptionsAndKeyShare) {
  RealityStandIn peer("normal");
  auto s = peer.settings("x25519");
  s.reality->public_key = "";
  auto r = run_async(dial_and_echo(peer.node(), s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Config);
  EXPECT_TRUE(r.error().to_string().starts_with("config error: invalid REALITY config (server_name='www.example.com'"))
      << r.error().to_string();

  auto k = peer.settings("kyber");
  r = run_async(dial_and_echo(peer.node(), k));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "config error: unsupported REALITY keyshare: 'kyber'");
}

TEST(RealityDial, GrpcOverReality) {
  auto grpc = start_node_peer("grpc-hunk-server.mjs");
  RealityStandIn peer("normal", {"--alpn", "h2", "--target", fmt::format("127.0.0.1:{}", grpc.port)});
  auto s = peer.settings("x25519", TransportKind::Grpc);
  s.grpc_service_name = "Echo";
  auto r = run_async(dial_and_echo(peer.node(), s));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "ping");
  EXPECT_NE(peer.process().wait_output("handshake ok").find("alpn=h2"), std::string::npos);
}

}  // namespace
}  // namespace quorb::transport
