// dial_transport with the gRPC transport against the independent gRPC tunnel
// stand-in (tests/peers/grpc-tunnel-independent-server.mjs), in echo mode:
// 1 MiB each way, over cleartext HTTP/2 and over TLS, with the reply styles
// that split a Hunk's data or put empty messages between them; then its
// status answers and malformed replies.
#include <gtest/gtest.h>

#include "h2_test_util.h"
#include "mebibyte_echo.h"
#include "support/async_test.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"
#include "transport/transport_stack.h"

namespace quorb::transport {
namespace {
using namespace test;
using quorb::test::run_async;

// The stand-in on a free port, with the node settings that reach it.
class Tunnel {
 public:
  Tunnel(bool tls, std::vector<std::string> options) : peer_("grpc-tunnel"), port_(quorb::test::free_tcp_port()) {
    std::vector<std::string> argv{"node", (quorb::test::peers_dir() / "grpc-tunnel-independent-server.mjs").string(),
                                  "--port", std::to_string(port_), "--service", "Tunnel.Service"};
    argv.insert(argv.end(), options.begin(), options.end());
    settings_.transport = TransportKind::Grpc;
    settings_.grpc_service_name = " Tunnel.Service ";
    if (tls) {
      auto cert = quorb::test::make_test_certificate(peer_.dir());
      argv.insert(argv.end(), {"--cert", cert.cert.string(), "--key", cert.key.string()});
      settings_.tls_enabled = true;
      settings_.tls_sni = "localhost";
      settings_.tls_alpn = "h2";
      settings_.ca_cert_path = cert.cert.string();
    }
    peer_.start(argv);
    peer_.wait_tcp_listening(port_);
  }
  TransportNode node() const { return {"grpc-node", "127.0.0.1", port_, "vless"}; }
  const TrojanTransportConfig& settings() const { return settings_; }

 private:
  quorb::test::PeerProcess peer_;
  std::uint16_t port_;
  TrojanTransportConfig settings_;
};

asio::awaitable<void> dial_and_check(TransportNode node, TrojanTransportConfig s) {
  auto dialed = co_await dial_transport(node, "target.example", 443, &s);
  EXPECT_TRUE(dialed.has_value()) << (dialed ? "" : dialed.error().to_string());
  if (!dialed) co_return;
  (void)co_await check_mebibyte_echo(**dialed, 0);
}

struct TunnelCase {
  const char* name;
  bool tls;
  const char* hunk_style;
};

class GrpcTunnelTest : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(GrpcTunnelTest, CarriesOneMebibyteEachWay) {
  Tunnel tunnel(GetParam().tls, {"--hunk-style", GetParam().hunk_style});
  run_async(dial_and_check(tunnel.node(), tunnel.settings()));
}

INSTANTIATE_TEST_SUITE_P(StandIn, GrpcTunnelTest,
                         ::testing::Values(TunnelCase{"h2c", false, "single"}, TunnelCase{"tls", true, "single"},
                                           TunnelCase{"tls_split", true, "split"},
                                           TunnelCase{"h2c_empty", false, "empty"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Outcome {
  std::string bytes;
  std::optional<IoError> error;
};

// Writes "ping" and reads to the end or the first error.
asio::awaitable<Outcome> ping_and_read(TransportNode node, TrojanTransportConfig s) {
  Outcome out;
  auto dialed = co_await dial_transport(node, "target.example", 443, &s);
  EXPECT_TRUE(dialed.has_value()) << (dialed ? "" : dialed.error().to_string());
  if (!dialed) co_return out;
  EXPECT_TRUE(co_await (*dialed)->write(as_bytes("ping")));
  Bytes buf(4096);
  for (;;) {
    auto n = co_await (*dialed)->read(buf);
    if (!n) {
      out.error = n.error();
      co_return out;
    }
    if (*n == 0) co_return out;
    out.bytes.append(as_chars(ByteView(buf).first(*n)));
  }
}

TEST(GrpcTunnelReplies, StatusAndMalformedMessages) {
  struct Case {
    std::vector<std::string> options;
    std::string bytes;
    std::string error;  // empty: the read ends cleanly
  };
  const Case cases[] = {
      {{"--status", "204"}, "", ""},
      {{"--status", "404"}, "", "h2 carrier rejected request with status 404 Not Found"},
      {{"--hunk-style", "compressed"}, "", "compressed gRPC Hunk is unsupported"},
      {{"--hunk-style", "tag12"}, "", "unsupported protobuf hunk field tag 0x12"},
      {{"--hunk-style", "truncated"}, "", ""},  // the partial message is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1]);
    Tunnel tunnel(false, c.options);
    auto r = run_async(ping_and_read(tunnel.node(), tunnel.settings()));
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.error ? r.error->to_string() : "", c.error);
  }
}

}  // namespace
}  // namespace quorb::transport
