// relay_udp through real nodes: a DNS-sized datagram goes to a UDP echo
// behind the node and its echo comes back, for Shadowsocks (ss-server and the
// Shadowsocks 2022 stand-in), Trojan (v2ray) and VMess (the XUDP stand-in).
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "connector/proxy_connector.h"
#include "crypto/secure.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/peers.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
namespace ss = protocol::shadowsocks;
using quorb::test::run_async;

// A DNS query for example.com (A, with an EDNS OPT record) padded to 512 bytes.
Bytes dns_sized_datagram() {
  Bytes q = hex_decode("1234" "0100" "0001" "0000" "0000" "0001"
                       "076578616d706c6503636f6d00" "0001" "0001"
                       "0000290200000000000000").value();
  q.resize(512, 0);
  return q;
}

// A node for one row: its peer processes and the connector's settings.
struct Node {
  std::shared_ptr<void> peer;
  ProxyConnectorConfig config;
  std::function<void()> check = {};  // runs after the exchanges
};

struct Row {
  std::string name;
  std::function<Node()> make;
};

// A node program started from tests/peers with `args` after --port P; ready
// when its log says "listening on".
std::shared_ptr<quorb::test::PeerProcess> start_stand_in(const std::string& name, const std::string& script,
                                                         std::uint16_t port, std::vector<std::string> args) {
  auto process = std::make_shared<quorb::test::PeerProcess>(name);
  std::vector<std::string> argv{"node", (quorb::test::peers_dir() / script).string(), "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  process->start(argv);
  process->wait_output("listening on");
  return process;
}

Node ss_libev_node(const std::string& method) {
  auto server = std::make_shared<quorb::test::SsServer>(
      quorb::test::ShadowsocksOptions{.method = method, .password = "udp-secret", .udp = true, .obfs = ""});
  ShadowsocksKind kind{{"ss-node", "udp-secret", ss::ShadowsocksCipher::parse(method).value()}, std::nullopt};
  return {server, {"127.0.0.1", kind, server->port()}};
}

Node ss2022_node(const std::string& method) {
  const auto cipher = ss::ShadowsocksCipher::parse(method).value();
  Bytes key(cipher.key_len());
  crypto::random_bytes(key);
  const std::string user = base64_encode(key);
  const std::uint16_t port = quorb::test::free_tcp_port();
  auto process = start_stand_in("ss2022-server", "ss2022-independent-server.mjs", port,
                                {"--method", method, "--user", user});
  ShadowsocksKind kind{{"ss2022-node", user, cipher}, std::nullopt};
  return {process, {"127.0.0.1", kind, port}};
}

Node trojan_v2ray_node() {
  auto server = std::make_shared<quorb::test::V2rayServer>(
      quorb::test::V2rayOptions{.protocol = quorb::test::V2rayProtocol::trojan});
  return {server, {"127.0.0.1", TrojanKind{server->options().password, std::nullopt}, server->port()}};
}

// The VMess UDP stand-in (tests/peers/vmess-udp-independent-server.mjs) with
// its reply frames in `reply_frame` form.
Node vmess_stand_in_node(const std::string& security, const std::string& reply_frame) {
  const std::string uuid = "0b6f0d3c-5c8e-4e31-9a43-2f1e7d9a6b55";
  auto process = std::make_shared<quorb::test::PeerProcess>("vmess-udp-server");
  process->start({"node", (quorb::test::peers_dir() / "vmess-udp-independent-server.mjs").string(), "--uuid", uuid,
                  "--port", "0", "--reply-frame", reply_frame});
  const std::string line = process->wait_output("PORT ");
  const auto port = static_cast<std::uint16_t>(std::stoul(line.substr(line.find("PORT ") + 5)));
  // The stand-in read every request and frame without complaint.
  auto check = [process] {
    const std::string log = process->log_tail(200);
    for (const char* complaint : {"refused", "bad chunk", "bad frame", "partial frame"})
      EXPECT_EQ(log.find(complaint), std::string::npos) << log;
  };
  return {process, {"127.0.0.1", VmessKind{uuid, security, std::nullopt}, port}, check};
}

class UdpRelayInterop : public ::testing::TestWithParam<Row> {};

// The first datagram through a node that has just started may be lost on
// loopback while the node sets up its relay; a caller would ask again, and so
// does the test, for time-outs only.
ConnectorResult<Bytes> relay_with_retry(const ProxyConnector& connector, std::uint16_t port, const Bytes& payload) {
  ConnectorResult<Bytes> r = std::unexpected(ConnectorError::config("not tried"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = run_async(connector.relay_udp("127.0.0.1", port, payload));
    const bool timed_out = !r && r.error().io_error() && r.error().io_error()->kind() == IoErrorKind::TimedOut;
    if (!timed_out) break;
  }
  return r;
}

TEST_P(UdpRelayInterop, EchoesADnsSizedDatagram) {
  quorb::test::UdpEchoServer origin;
  Node node = GetParam().make();
  const ProxyConnector connector("udp-" + GetParam().name, node.config);
  const Bytes query = dns_sized_datagram();
  auto r = relay_with_retry(connector, origin.port(), query);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(hex_encode(*r), hex_encode(query));
  // A second, short datagram on a fresh exchange.
  const std::string_view text = "second datagram";
  const Bytes small(text.begin(), text.end());
  r = relay_with_retry(connector, origin.port(), small);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, small);
  if (node.check) node.check();
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, UdpRelayInterop,
    ::testing::Values(Row{"ss_aes_128_gcm", [] { return ss_libev_node("aes-128-gcm"); }},
                      Row{"ss_aes_256_gcm", [] { return ss_libev_node("aes-256-gcm"); }},
                      Row{"ss_chacha20_poly1305", [] { return ss_libev_node("chacha20-ietf-poly1305"); }},
                      Row{"ss2022_aes_128_gcm", [] { return ss2022_node("2022-blake3-aes-128-gcm"); }},
                      Row{"ss2022_aes_256_gcm", [] { return ss2022_node("2022-blake3-aes-256-gcm"); }},
                      Row{"ss2022_chacha20_poly1305", [] { return ss2022_node("2022-blake3-chacha20-poly1305"); }},
                      Row{"trojan_v2ray", [] { return trojan_v2ray_node(); }},
                      Row{"vmess_aes_128_gcm", [] { return vmess_stand_in_node("aes-128-gcm", "addressed"); }},
                      Row{"vmess_chacha20_poly1305", [] { return vmess_stand_in_node("chacha20-poly1305", "plain"); }},
                      Row{"vmess_none", [] { return vmess_stand_in_node("none", "new"); }},
                      Row{"vmess_auto", [] { return vmess_stand_in_node("auto", "addressed"); }}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

asio::awaitable<ConnectorResult<Bytes>> relay_one(const ProxyConnector& connector, std::uint16_t port,
                                                  Bytes payload) {
  auto r = co_await connector.relay_udp("127.0.0.1", port, std::move(payload));
  co_return r;
}

// Exchanges at once through one connector: each gets its own reply.
TEST(UdpRelayInteropConcurrency, EachExchangeGetsItsOwnReply) {
  constexpr std::size_t kCalls = 24;
  quorb::test::UdpEchoServer origin;
  for (auto make : {std::function<Node()>([] { return ss_libev_node("aes-256-gcm"); }),
                    std::function<Node()>([] { return trojan_v2ray_node(); })}) {
    Node node = make();
    const ProxyConnector connector("udp-concurrent", node.config);
    // Warm the node up so that its relay is set up before the burst.
    ASSERT_TRUE(relay_with_retry(connector, origin.port(), dns_sized_datagram()));
    std::vector<Bytes> payloads;
    std::vector<std::future<ConnectorResult<Bytes>>> runs;
    for (std::size_t i = 0; i < kCalls; ++i) {
      const std::string text = "datagram number " + std::to_string(i);
      payloads.emplace_back(text.begin(), text.end());
    }
    for (std::size_t i = 0; i < kCalls; ++i) {
      runs.push_back(asio::co_spawn(quorb::test::test_runtime().executor(),
                                    relay_one(connector, origin.port(), payloads[i]), asio::use_future));
    }
    std::size_t answered = 0;
    for (std::size_t i = 0; i < kCalls; ++i) {
      auto r = runs[i].get();
      // Loopback may drop a datagram of the burst; what comes back must be the caller's own.
      if (!r) {
        EXPECT_EQ(r.error().io_error() ? r.error().io_error()->kind() : IoErrorKind::Other, IoErrorKind::TimedOut)
            << r.error().to_string();
        continue;
      }
      EXPECT_EQ(*r, payloads[i]);
      ++answered;
    }
    EXPECT_GT(answered, kCalls / 2);
  }
}

}  // namespace
}  // namespace quorb::connector
