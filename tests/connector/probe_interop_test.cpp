// connect_probe_stream against real nodes and the stand-ins: the kinds that
// are connect_stream, VLESS through v2ray (tls, ws+tls), the REALITY Vision
// path with its key-share fallback, and VLESS Encryption.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/proxy_connector.h"
#include "crypto/key_exchange.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/process.h"
#include "reality_vision_node.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
using quorb::test::run_async;

// Passed both to the node processes as --uuid and to every connector that dials them, so the two
// sides always agree on the user id.
constexpr std::string_view kProbeUuid = "6f1c1a4e-8b2d-4c1e-9a57-0d3b9c2e7f10";

// Opens a probe stream, writes a line and reads it back; "" or the error.
asio::awaitable<std::string> probe_echo(const ProxyConnector& c, std::uint16_t origin) {
  // A dial or handshake failure comes back as the bare error text, with no prefix, so a test can
  // compare it with the text stream_error gives for the same connector.
  auto stream = co_await c.connect_probe_stream("127.0.0.1", origin);
  if (!stream) co_return stream.error().to_string();
  const std::string line = "HEAD / HTTP/1.1\r\n\r\n";
  if (auto w = co_await net::write_all(**stream, as_bytes(line)); !w) co_return "write: " + w.error().to_string();
  // The flush pushes out anything the stream layer still holds before the read starts waiting for
  // the echo.
  if (auto f = co_await (*stream)->flush(); !f) co_return "flush: " + f.error().to_string();
  // Sized to the 19-byte line, so read_exact returns once exactly the echoed bytes have arrived,
  // and any other bytes show up as "echo differs".
  Bytes got(line.size());
  if (auto r = co_await net::read_exact(**stream, got); !r) co_return "read: " + r.error().to_string();
  if (std::string(got.begin(), got.end()) != line) co_return "echo differs";
  co_return "";
}

// The same through connect_stream, for the kinds where both must agree.
asio::awaitable<std::string> stream_error(const ProxyConnector& c, std::uint16_t origin) {
  // Only the connect_stream error text matters here, unprefixed like probe_echo's dial errors; a
  // stream that opens is reported as "".
  auto stream = co_await c.connect_stream("127.0.0.1", origin);
  co_return stream ? std::string() : stream.error().to_string();
}

using quorb::test::reality_key_text;

struct ProbeVisionNode : quorb::test::RealityVisionNode {
  // `extra` is appended after the fixed node arguments, for example {"--mode", "refuse-hybrid"} to
  // make the node refuse the hybrid key share.
  explicit ProbeVisionNode(std::vector<std::string> extra = {}) : RealityVisionNode(kProbeUuid, std::move(extra)) {}
  // The defaults describe a working Vision connection: "auto" key share, the Vision flow, the
  // node's own public key, its port and plain TCP. Each test case overrides one argument to reach
  // one branch, such as a bad key, a closed port or WebSocket.
  ProxyConnector connector(std::string keyshare = "auto", std::string flow = "xtls-rprx-vision",
                           std::optional<std::string> public_key = std::nullopt, std::uint16_t node_port = 0,
                           transport::TransportKind kind = transport::TransportKind::Tcp) const {
    transport::TrojanTransportConfig t;
    t.transport = kind;
    if (kind == transport::TransportKind::WebSocket) t.ws_path = "/probe";
    t.reality = transport::TrojanRealityConfig{"www.example.com", public_key.value_or(reality_key_text(key.public_key)),
                                               "a1b2", "chrome", std::move(keyshare), std::nullopt};
    OutboundKind k = VlessKind{std::string(kProbeUuid), std::move(flow), std::nullopt, t};
    // A node_port of 0 means the node's own port; any other value lets a test point the connector
    // at a closed port.
    return ProxyConnector("probe-node", {"127.0.0.1", std::move(k), node_port ? node_port : port});
  }
};

class ProbeInterop : public ::testing::Test {
 protected:
  // The target of every probe. The node forwards the HEAD line to it, and the line must come back
  // unchanged.
  quorb::test::TcpEchoServer origin_;
};

TEST_F(ProbeInterop, OtherKindsAreConnectStream) {
  {
    quorb::test::TrojanServer server;
    TrojanTransportConfig t;
    t.tls_enabled = true;
    t.tls_sni = server.options().sni;
    t.ca_cert_path = server.certificate().cert.string();
    ProxyConnector c("trojan", {"127.0.0.1", TrojanKind{server.options().password, t}, server.port()});
    // Trojan over TLS, trusting the server's own certificate, must echo through
    // connect_probe_stream just as through connect_stream.
    EXPECT_EQ(run_async(probe_echo(c, origin_.port())), "");
  }
  quorb::test::SsServer ss(quorb::test::ShadowsocksOptions{.method = "aes-128-gcm", .password = "probe-secret", .udp = false, .obfs = ""});
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse("aes-128-gcm");
  ASSERT_TRUE(cipher);
  ShadowsocksKind kind{{"ss", ss.options().password, *cipher}, std::nullopt};
  // A Shadowsocks AEAD node with UDP off; only the TCP echo is checked.
  EXPECT_EQ(run_async(probe_echo(ProxyConnector("ss", {"127.0.0.1", kind, ss.port()}), origin_.port())), "");
  // A closed port: the same error either way.
  ProxyConnector closed("ss", {"127.0.0.1", kind, quorb::test::free_tcp_port()});
  // The result must not be empty, because nothing answers the dial.
  const std::string probe = run_async(probe_echo(closed, origin_.port()));
  EXPECT_NE(probe, "");
  // The two results are equal, so a probe reports its dial failure with the same text
  // connect_stream uses.
  EXPECT_EQ(probe, run_async(stream_error(closed, origin_.port())));
}

TEST_F(ProbeInterop, VlessThroughV2rayTakesTheGeneralPath) {
  using quorb::test::V2rayTransport;
  // Neither pass sets a flow or REALITY, so VLESS takes the general transport path over TLS and
  // over WebSocket with TLS.
  for (auto tr : {V2rayTransport::tls, V2rayTransport::ws_tls}) {
    quorb::test::V2rayServer server({.protocol = quorb::test::V2rayProtocol::vless, .transport = tr});
    TrojanTransportConfig t;
    if (tr == V2rayTransport::ws_tls) {
      t.transport = transport::TransportKind::WebSocket;
      t.ws_path = server.options().path;
    }
    t.tls_enabled = true;
    t.tls_sni = server.options().sni;
    t.ca_cert_path = server.certificate().cert.string();
    OutboundKind k = VlessKind{server.options().uuid, std::nullopt, std::nullopt, t};
    ProxyConnector c("v2ray-vless", {"127.0.0.1", std::move(k), server.port()});
    EXPECT_EQ(run_async(probe_echo(c, origin_.port())), "") << quorb::test::to_string(tr);
  }
}

TEST_F(ProbeInterop, RealityVisionPath) {
  {
    // A Vision flow in capitals with blanks still takes the Vision path.
    ProbeVisionNode node;
    EXPECT_EQ(run_async(probe_echo(node.connector("auto", "  XTLS-RPRX-Vision "), origin_.port())), "");
    // The node logs "conn 1 vision request" only when it gets a Vision request, which shows that
    // the flow was matched after case folding and trimming.
    EXPECT_NE(node.log().find("conn 1 vision request"), std::string::npos) << node.log();
  }
  {
    ProbeVisionNode node({"--mode", "refuse-hybrid"});
    test::LogCapture capture;
    EXPECT_EQ(run_async(probe_echo(node.connector(), origin_.port())), "");
    // With "auto", a refused hybrid key share logs exactly one warning and dials again with x25519
    // only.
    EXPECT_EQ(capture.wait_for("REALITY XTLS auto keyshare failed with hybrid first attempt").size(), 1u);
    const std::string log = node.log();
    EXPECT_NE(log.find("conn 1 refused hybrid"), std::string::npos) << log;
    EXPECT_NE(log.find("conn 2 vision request"), std::string::npos) << log;
    // The retry happens once: conn 2 succeeds and no third connection is made.
    EXPECT_EQ(log.find("conn 3"), std::string::npos) << log;
  }
  {
    ProbeVisionNode node({"--mode", "refuse-hybrid"});
    test::LogCapture capture;
    // An explicit x25519mlkem768 key share has no fallback, so the node's refusal ends the probe.
    const std::string error = run_async(probe_echo(node.connector("x25519mlkem768"), origin_.port()));
    EXPECT_TRUE(error.starts_with("handshake failed: REALITY XTLS handshake failed (server_name='www.example.com', "
                                  "fingerprint='chrome'"))
        << error;
    // The error names every REALITY setting; short_id_len is 4 because the short id is "a1b2".
    EXPECT_NE(error.find("alpn='<none>', keyshare='x25519mlkem768', short_id_len=4): "), std::string::npos) << error;
    for (const auto& l : capture.lines()) EXPECT_EQ(l.find("retrying x25519-only"), std::string::npos) << l;
    // No second connection reached the node, which confirms that no retry was made.
    EXPECT_EQ(node.log().find("conn 2"), std::string::npos) << node.log();
  }
  {
    ProbeVisionNode node;
    // The public key fails to parse, so the refusal is a config error raised before any dial.
    const std::string error = run_async(probe_echo(node.connector("auto", "xtls-rprx-vision", "not-a-key"), origin_.port()));
    EXPECT_TRUE(error.starts_with("config error: invalid REALITY config (server_name='www.example.com'")) << error;
    // The node never logged a connection, which shows the refusal came before the dial.
    EXPECT_EQ(node.log().find("conn 1"), std::string::npos) << "no dial";
  }
  {
    ProbeVisionNode node;
    // A free port with nothing listening, so the dial itself fails while the node stays idle.
    const std::uint16_t closed = quorb::test::free_tcp_port();
    test::LogCapture capture;
    const std::string error =
        run_async(probe_echo(node.connector("auto", "xtls-rprx-vision", std::nullopt, closed), origin_.port()));
    EXPECT_TRUE(error.starts_with("connect failed")) << error;
    // The failure is logged once, with the connector's name, the node address it dialled and the
    // target it asked for.
    auto lines = capture.wait_for(fmt::format("proxy connector 'probe-node' failed to connect to 127.0.0.1:{} for 127.0.0.1:{}: ",
                                              closed, origin_.port()));
    EXPECT_EQ(lines.size(), 1u);
  }
}

// REALITY over WebSocket is dialled by the transport stack (REALITY, then a
// WebSocket upgrade the stand-in does not answer), never as Vision.
TEST_F(ProbeInterop, RealityOverWebSocketTakesTheGeneralPath) {
  ProbeVisionNode node;
  const std::string error = run_async(probe_echo(
      node.connector("auto", "xtls-rprx-vision", std::nullopt, 0, transport::TransportKind::WebSocket), origin_.port()));
  // The probe must fail, and the error text must mention WebSocket.
  EXPECT_NE(error, "");
  EXPECT_NE(error.find("WebSocket"), std::string::npos) << error;
  // Whatever the error, the node never saw a Vision request.
  EXPECT_EQ(node.log().find("vision request"), std::string::npos) << node.log();
}

TEST_F(ProbeInterop, VlessEncryptionWithAndWithoutVision) {
  for (bool vision : {false, true}) {
    // Runs once without the Vision flow and once with it, each time against a fresh server process
    // on a new port.
    quorb::test::PeerProcess process{"probe-vless-enc"};
    const std::uint16_t port = quorb::test::free_tcp_port();
    std::vector<std::string> argv{"node", (quorb::test::peers_dir() / "vless-enc-server.mjs").string(), "--port",
                                  std::to_string(port), "--uuid", std::string(kProbeUuid), "--chain", "mlkem,x25519"};
    if (vision) argv.push_back("--vision");
    process.start(argv);
    // The server prints its client-side encryption setting after "encryption "; the 11 skips that
    // prefix, and the loop below strips the trailing CR and LF.
    auto line = process.wait_output("encryption ");
    std::string encryption = line.substr(line.find("encryption ") + 11);
    while (!encryption.empty() && (encryption.back() == '\n' || encryption.back() == '\r')) encryption.pop_back();
    // Waiting for the listening port, not only for the printed line, keeps the first dial from
    // being refused.
    process.wait_tcp_listening(port);
    std::optional<std::string> flow;
    if (vision) flow = "xtls-rprx-vision";
    // No transport config here: the encryption setting alone secures the link, with the Vision
    // flow added on the second pass.
    OutboundKind k = VlessKind{std::string(kProbeUuid), flow, encryption, std::nullopt};
    ProxyConnector c("probe-enc", {"127.0.0.1", std::move(k), port});
    EXPECT_EQ(run_async(probe_echo(c, origin_.port())), "") << vision;
    // A setting that does not parse is refused after the dial.
    OutboundKind bad = VlessKind{std::string(kProbeUuid), std::nullopt, "mlkem768x25519plus.random.1rtt.AAAA",
                                 std::nullopt};
    // The server is still listening, so the result is the setting's own refusal rather than a dial
    // failure.
    EXPECT_EQ(run_async(probe_echo(ProxyConnector("probe-enc", {"127.0.0.1", std::move(bad), port}), origin_.port())),
              "config error: VLESS Encryption random/xorMode=2 is not supported yet");
  }
}

}  // namespace
}  // namespace quorb::connector
