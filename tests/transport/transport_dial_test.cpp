// dial_transport over plain TCP: no settings, WebSocket, gRPC and plain
// HTTP/2, against the Node peers and an echo origin.
#include <gtest/gtest.h>

#include "h2_test_util.h"
#include "peer_util.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "transport/transport_stack.h"

namespace quorb::transport {
namespace {
using namespace test;
using quorb::test::run_async;

// The WebSocket and gRPC script peers are shared by every test in the suite. They are started once
// in SetUpTestSuite and replaced with empty values in TearDownTestSuite.
class TransportDialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ws_ = start_node_peer("ws-test-server.mjs");
    grpc_ = start_node_peer("grpc-hunk-server.mjs");
  }
  static void TearDownTestSuite() {
    ws_ = {};
    grpc_ = {};
  }
  // The node always points at loopback, so only the port decides which peer or origin answers.
  static TransportNode node(std::uint16_t port) { return {"node-b", "127.0.0.1", port, "trojan"}; }

  // Dials with the settings, sends "ping" and expects it back in full.
  static asio::awaitable<void> dial_and_echo(std::uint16_t port, const TrojanTransportConfig* settings) {
    // A null settings pointer is allowed, and like a default config it gives the plain TCP stream.
    auto s = co_await dial_transport(node(port), "target.example", 80, settings);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    // Four bytes go out and exactly four must come back; read_exact fails if the stream ends
    // early.
    EXPECT_TRUE(co_await net::write_all(**s, as_bytes("ping")));
    Bytes back(4);
    EXPECT_TRUE(co_await net::read_exact(**s, back));
    EXPECT_EQ(as_chars(back), "ping");
  }
  static NodePeer ws_, grpc_;
};
NodePeer TransportDialTest::ws_;
NodePeer TransportDialTest::grpc_;

TEST_F(TransportDialTest, WithoutSettingsOrWithPlainTcpTheResultIsTheTcpStream) {
  quorb::test::TcpEchoServer origin;
  TrojanTransportConfig tcp;
  run_async(dial_and_echo(origin.port(), nullptr));
  // A default-constructed TrojanTransportConfig must behave the same as passing no settings.
  run_async(dial_and_echo(origin.port(), &tcp));
}

TEST_F(TransportDialTest, WebSocket) {
  LogCapture log;
  TrojanTransportConfig s;
  s.transport = TransportKind::WebSocket;
  // The path is given with spaces and no leading slash. The log shows it trimmed to 'echo', with
  // no slash added.
  s.ws_path = " echo ";
  run_async(dial_and_echo(ws_.port, &s));
  EXPECT_EQ(log.wait_for("established WebSocket transport host='127.0.0.1' path='echo'").size(), 1u);
}

TEST_F(TransportDialTest, GrpcAndPlainHttp2) {
  LogCapture log;
  TrojanTransportConfig g;
  g.transport = TransportKind::Grpc;
  // The log hides the service name as '<service>'. For the plain HTTP/2 case below it prints
  // 'configured' instead of the path.
  g.grpc_service_name = " Echo ";
  run_async(dial_and_echo(grpc_.port, &g));
  EXPECT_EQ(log.wait_for("established gRPC transport authority='127.0.0.1' path='<service>/Tun'").size(), 1u);

  TrojanTransportConfig h;
  h.transport = TransportKind::Http2;
  // Http2 takes its request path from ws_path.
  h.ws_path = "/up";
  run_async(dial_and_echo(grpc_.port, &h));
  EXPECT_EQ(log.wait_for("established HTTP/2 transport authority='127.0.0.1' path='configured'").size(), 1u);
}

TEST_F(TransportDialTest, Ipv6LiteralAuthorityIsBracketed) {
  TrojanTransportConfig g;
  g.transport = TransportKind::Grpc;
  g.grpc_service_name = "Inspect";
  // An IPv6 literal in ws_host must be bracketed when it becomes the authority. The peer's reply
  // for this service is read to the end and must contain the bracketed form.
  g.ws_host = "2001:db8::7";
  run_async([&g]() -> asio::awaitable<void> {
    auto s = co_await dial_transport(node(grpc_.port), "target.example", 80, &g);
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    EXPECT_TRUE(co_await (*s)->write(as_bytes("x")));
    Bytes buf(4096);
    std::string info;
    // Reads until an error or a zero-length read, collecting everything the peer sends.
    for (;;) {
      auto n = co_await (*s)->read(buf);
      if (!n || *n == 0) break;
      info.append(as_chars(ByteView(buf).first(*n)));
    }
    EXPECT_NE(info.find("\"authority\":\"[2001:db8::7]\""), std::string::npos) << info;
  }());
}

}  // namespace
}  // namespace quorb::transport
