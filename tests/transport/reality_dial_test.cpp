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
                                  // One argument: a base64url key may start with "-".
                                  "--private-key=" + key_text(key_.private_key),
                                  "--short-ids",    "a1b2",
                                  "--server-names", kServerName,
                                  "--mode",         mode};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_.start(argv);
    process_.wait_output("listening");
  }
  TransportNode node() const { return {"reality-node", "127.0.0.1", port_, "vless"}; }
  std::uint16_t port() const { return port_; }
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

// A dial failure is returned as the connector error; once connected, "ping" is written and exactly
// four bytes are read back, so a working stream yields "ping".
asio::awaitable<net::ConnectorResult<std::string>> dial_and_echo(TransportNode node, TrojanTransportConfig s,
                                                                 net::HostResolver resolver = net::system_resolve) {
  auto stream = co_await dial_transport(node, "target.example", 443, &s, resolver);
  if (!stream) co_return std::unexpected(stream.error());
  EXPECT_TRUE(co_await net::write_all(**stream, as_bytes("ping")));
  Bytes back(4);
  // A failed read leaves back as four zero bytes, which still makes the returned string differ
  // from "ping".
  EXPECT_TRUE(co_await net::read_exact(**stream, back));
  co_return std::string(as_chars(back));
}

std::string starting_line(std::uint16_t port) {
  return fmt::format(
      "quorb_proxy_stream [info] proxy connector 'reality-node' starting vless live transport connect: local target "
      "target.example:443 via 127.0.0.1:{}",
      port);
}
constexpr const char* kProfileLine =
    "quorb_proxy_stream [debug] proxy connector 'reality-node' using REALITY fingerprint='chrome' profile='chrome'";
std::string established_line(std::uint16_t port, std::string_view keyshare) {
  return fmt::format(
      "quorb_proxy_stream [info] proxy connector 'reality-node' established REALITY transport to 127.0.0.1:{} with "
      "server_name='www.example.com' keyshare='{}'",
      port, keyshare);
}

TEST(RealityDial, ForcedX25519CarriesBytes) {
  RealityStandIn peer("normal");
  LogCapture log;
  auto r = run_async(dial_and_echo(peer.node(), peer.settings("x25519")));
  // The message after << only runs when r holds an error, so calling error() there is valid.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "ping");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{starting_line(peer.port()), kProfileLine, established_line(peer.port(), "x25519")}));
  EXPECT_NE(peer.process().wait_output("handshake ok").find("group=001d"), std::string::npos);
}

TEST(RealityDial, AutoRetriesOnceWithX25519OnANewConnection) {
  RealityStandIn peer("refuse-hybrid");
  LogCapture log;
  auto r = run_async(dial_and_echo(peer.node(), peer.settings("auto")));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "ping");
  auto lines = log.lines();
  // Exactly four lines: start, profile, the hybrid failure warning and the final established line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], starting_line(peer.port()));
  EXPECT_EQ(lines[1], kProfileLine);
  const std::string warn_head =
      "quorb_proxy_stream [warning] proxy connector 'reality-node' REALITY auto keyshare failed with hybrid first attempt (";
  EXPECT_TRUE(lines[2].starts_with(warn_head)) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("); retrying x25519-only")) << lines[2];
  // The tail "); retrying x25519-only" is 23 characters, so a longer line proves some error text
  // sits inside the parentheses.
  EXPECT_GT(lines[2].size(), warn_head.size() + 23) << "the first attempt's error is named";
  EXPECT_EQ(lines[3], established_line(peer.port(), "auto"));  // still "auto" after the fallback
  // One hybrid attempt refused, then one x25519-only handshake.
  EXPECT_NE(peer.process().wait_output("refused hybrid"), "");
  EXPECT_NE(peer.process().wait_output("handshake ok").find("group=001d"), std::string::npos);
}

// Resolves the node's name to the stand-in the first `answers` times, then
// fails; counts the lookups (one per TCP connection).
net::HostResolver counting_resolver(std::uint16_t port, int answers, std::shared_ptr<int> lookups) {
  // lookups is shared with the test so it can count calls after the dial; with answers = 1, call 1
  // gives 1 > 1 false and answers, while call 2 gives 2 > 1 and fails.
  return [port, answers, lookups](std::string, std::string) -> asio::awaitable<IoResult<net::TcpEndpoints>> {
    if (++*lookups > answers) co_return io_fail(IoErrorKind::Other, "second lookup refused by the test");
    co_return net::TcpEndpoints{{asio::ip::make_address("127.0.0.1"), port}};
  };
}

// The fallback's new connection fails: the reconnect is logged and the dial
// fails with the connect error.
TEST(RealityDial, AutoFallbackReconnectFailureIsLogged) {
  RealityStandIn peer("refuse-hybrid");
  LogCapture log;
  auto lookups = std::make_shared<int>(0);
  const auto port = peer.port();
  TransportNode node{"reality-node", "reality.test", port, "vless"};
  // One answer lets the hybrid attempt connect; the fallback's reconnect needs a second lookup,
  // which the resolver refuses.
  auto r = run_async(dial_and_echo(node, peer.settings("auto"), counting_resolver(port, 1, lookups)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Connect);
  EXPECT_EQ(r.error().to_string(), "connect failed: second lookup refused by the test");
  // Two lookups show the fallback really tried a new TCP connection instead of reusing the first.
  EXPECT_EQ(*lookups, 2);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  // Only the level of the warning is checked here; its full text is covered by the previous test.
  EXPECT_TRUE(lines[2].starts_with("quorb_proxy_stream [warning] ")) << lines[2];
  EXPECT_EQ(lines[3],
            fmt::format("quorb_proxy_stream [error] proxy connector 'reality-node' failed to reconnect to "
                        "reality.test:{} for REALITY x25519 fallback: second lookup refused by the test",
                        port));
}

TEST(RealityDial, ForcedHybridFailsAtOnceWithItsHint) {
  RealityStandIn peer("refuse-hybrid");
  LogCapture log;
  auto lookups = std::make_shared<int>(0);
  TransportNode node{"reality-node", "reality.test", peer.port(), "vless"};
  // Two answers are allowed, so a retry would have been possible; the count of one below shows
  // that a forced share never retries.
  auto r = run_async(dial_and_echo(node, peer.settings("x25519mlkem768"), counting_resolver(peer.port(), 2, lookups)));
  EXPECT_EQ(*lookups, 1);  // no second TCP connection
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
  // No retry: the dial stops after the first handshake, without a line of its own.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{fmt::format("quorb_proxy_stream [info] proxy connector 'reality-node' starting "
                                                  "vless live transport connect: local target target.example:443 via "
                                                  "reality.test:{}",
                                                  peer.port()),
                                      kProfileLine}));
  EXPECT_EQ(peer.process().wait_output("refused hybrid").empty(), false);
}

TEST(RealityDial, ForcedX25519FailureNamesWhatToCheck) {
  RealityStandIn peer("normal");
  auto s = peer.settings("x25519");
  s.reality->public_key = key_text(crypto::x25519_generate().public_key);  // not the server's
  auto lookups = std::make_shared<int>(0);
  TransportNode node{"reality-node", "reality.test", peer.port(), "vless"};
  auto r = run_async(dial_and_echo(node, s, counting_resolver(peer.port(), 2, lookups)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*lookups, 1);
  EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Handshake);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(
      text.starts_with("handshake failed: REALITY TLS handshake failed (server_name='www.example.com', "
                       "fingerprint='chrome', alpn='<none>', keyshare='x25519', short_id_len=4): "))
      << text;
  // The hint for a forced x25519 failure lists the settings to check, unlike the hybrid hint
  // above, which suggests another keyshare.
  EXPECT_TRUE(text.ends_with("; forced x25519 failed, check REALITY public_key/short_id/server_name/fingerprint/alpn"))
      << text;
}

TEST(RealityDial, AutoWithBothAttemptsFailingReportsBoth) {
  RealityStandIn peer("normal");
  auto s = peer.settings("auto");
  s.reality->public_key = key_text(crypto::x25519_generate().public_key);  // not the server's
  // With a wrong key both the hybrid attempt and the x25519-only retry fail, and the error must
  // quote each attempt's failure.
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
  // An empty public key is refused as a Config error, not as a handshake failure.
  s.reality->public_key = "";
  auto r = run_async(dial_and_echo(peer.node(), s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Config);
  EXPECT_TRUE(r.error().to_string().starts_with("config error: invalid REALITY config (server_name='www.example.com'"))
      << r.error().to_string();

  // An unknown keyshare name is also a Config error, naming the refused value.
  auto k = peer.settings("kyber");
  r = run_async(dial_and_echo(peer.node(), k));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "config error: unsupported REALITY keyshare: 'kyber'");
}

TEST(RealityDial, GrpcOverReality) {
  auto grpc = start_node_peer("grpc-hunk-server.mjs");
  RealityStandIn peer("normal", {"--alpn", "h2", "--target", fmt::format("127.0.0.1:{}", grpc.port)});
  auto s = peer.settings("x25519", TransportKind::Grpc);
  // The service name selects the echoing service of the gRPC peer, so "ping" comes back unchanged.
  s.grpc_service_name = "Echo";
  auto r = run_async(dial_and_echo(peer.node(), s));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "ping");
  EXPECT_NE(peer.process().wait_output("handshake ok").find("alpn=h2"), std::string::npos);
}

}  // namespace
}  // namespace quorb::transport
