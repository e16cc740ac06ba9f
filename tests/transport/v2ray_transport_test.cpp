// dial_transport against real servers: v2ray 4.34 VLESS and VMess inbounds
// over ws, ws+tls, h2+tls and cleartext h2, and trojan-gfw over TLS. Each
// connection carries 1 MiB to a loopback echo server and back, with the
// request built by the protocol's own request code.
#include <gtest/gtest.h>

#include <algorithm>

#include "h2_test_util.h"
#include "mebibyte_echo.h"
#include "protocol/trojan/request.h"
#include "protocol/vless/request.h"
#include "protocol/vmess/auth_stream.h"
#include "protocol/vmess/request.h"
#include "support/async_test.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "transport/transport_stack.h"

namespace quorb::transport {
namespace {
using namespace test;
using quorb::test::run_async;
using quorb::test::V2rayOptions;
using quorb::test::V2rayProtocol;
using quorb::test::V2rayServer;
using quorb::test::V2rayTransport;

// Every protocol request targets the echo server on loopback, addressed as an IPv4 literal rather
// than a name.
net::TargetAddress loopback() { return net::TargetAddress::ipv4({127, 0, 0, 1}); }

// How the protocol's request opens the connection on the dialled transport.
enum class Protocol { vless, vmess, trojan };

// One server to dial: where it is, which transport settings to use, which protocol request to
// write on top, and the credential that request needs.
struct Node {
  TransportNode node;
  TrojanTransportConfig settings;
  Protocol protocol = Protocol::vless;
  std::string secret;  // VLESS/VMess id, or Trojan password
};

// The protocol request for target, written on top of the transport; the
// result is the stream that carries the payload.
asio::awaitable<IoResult<net::ProxyStreamPtr>> open_protocol(net::ProxyStreamPtr s, const Node& n,
                                                              std::uint16_t target) {
  // VLESS writes its request header once, then carries the payload on the transport stream
  // unchanged.
  if (n.protocol == Protocol::vless) {
    auto id = protocol::vless::parse_vless_uuid(n.secret);
    EXPECT_TRUE(id.has_value());
    protocol::vless::VlessRequest request;
    request.target = loopback();
    request.port = target;
    // The header encodes the parsed id together with the loopback target and port.
    auto header = protocol::vless::vless_build_tcp_request(*id, request);
    EXPECT_TRUE(header.has_value());
    auto sent = co_await net::write_all(*s, *header);
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::move(s);
  }
  if (n.protocol == Protocol::vmess) {
    auto id = protocol::vmess::parse_vmess_uuid(n.secret);
    EXPECT_TRUE(id.has_value());
    // The VMess settings combine the node's name, the parsed id and Aes128Gcm security.
    protocol::vmess::VmessSettings settings{n.node.name, *id, protocol::vmess::VmessSecurity::Aes128Gcm};
    protocol::vmess::VmessRequest request;
    request.target = loopback();
    request.port = target;
    // The built handshake is used twice: its bytes go out first, then the same handshake and
    // security set up VmessAuthStream around the transport stream. The wrapped stream is the one
    // returned for the payload.
    auto hs = protocol::vmess::vmess_build_tcp_request(settings, request);
    EXPECT_TRUE(hs.has_value());
    auto sent = co_await net::write_all(*s, hs->bytes);
    if (!sent) co_return std::unexpected(sent.error());
    auto wrapped = protocol::vmess::VmessAuthStream::create(std::move(s), *hs, settings.security);
    if (!wrapped) co_return std::unexpected(wrapped.error());
    co_return net::ProxyStreamPtr(std::move(*wrapped));
  }
  // Any other protocol is Trojan: the request holds the hashed password, the connect command, the
  // loopback target and port, and an empty last argument. The stream is then used unchanged.
  auto request = protocol::trojan::trojan_encode_request(protocol::trojan::trojan_password_hash(n.secret),
                                                         protocol::trojan::kTrojanCommandConnect, loopback(), target,
                                                         {});
  EXPECT_TRUE(request.has_value());
  auto sent = co_await net::write_all(*s, *request);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(s);
}

// Dials, opens the protocol, then checks 1 MiB each way through the echo.
asio::awaitable<void> echo_mebibyte(Node n, std::uint16_t target) {
  // The dial names the same loopback host and echo port that the protocol request writes below.
  auto dialed = co_await dial_transport(n.node, "127.0.0.1", target, &n.settings);
  EXPECT_TRUE(dialed.has_value()) << (dialed ? "" : dialed.error().to_string());
  if (!dialed) co_return;
  auto opened = co_await open_protocol(std::move(*dialed), n, target);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
  if (!opened) co_return;
  // VLESS answers with its response header (version 0, no addons) before the first reply bytes.
  auto head = co_await check_mebibyte_echo(**opened, n.protocol == Protocol::vless ? 2 : 0);
  // For VLESS the two extra bytes read must both be zero. Other protocols read none, so head is
  // empty.
  EXPECT_EQ(hex_encode(head), n.protocol == Protocol::vless ? "0000" : "");
}

struct V2rayCase {
  V2rayProtocol protocol;
  V2rayTransport transport;
};

// Each parameter pairs an inbound protocol with a transport, and every test gets its own echo
// server.
class V2rayTransportTest : public ::testing::TestWithParam<V2rayCase> {
 protected:
  quorb::test::TcpEchoServer echo_;
};

TEST_P(V2rayTransportTest, CarriesOneMebibyteEachWay) {
  V2rayOptions options;
  options.protocol = GetParam().protocol;
  options.transport = GetParam().transport;
  // Each case starts its own server from these options, and the port, uuid, path and sni below are
  // taken from it.
  V2rayServer server(options);
  Node n;
  // Only vless and vmess appear as parameters, so any protocol other than vless maps to vmess.
  n.protocol = options.protocol == V2rayProtocol::vless ? Protocol::vless : Protocol::vmess;
  n.secret = options.uuid;
  n.node = {"v2ray", "127.0.0.1", server.port(), quorb::test::to_string(options.protocol)};
  TrojanTransportConfig& s = n.settings;
  // h2_tls maps to Http2 and every other transport here maps to WebSocket. ws_path carries the
  // path for both.
  s.transport = options.transport == V2rayTransport::h2_tls ? TransportKind::Http2 : TransportKind::WebSocket;
  s.ws_path = options.path;
  // TLS cases trust the server's own certificate through ca_cert_path and send the SNI from its
  // options. Only h2_tls also sets ALPN to h2.
  if (quorb::test::uses_tls(options.transport)) {
    s.tls_enabled = true;
    s.tls_sni = options.sni;
    s.ca_cert_path = server.certificate().cert.string();
    if (options.transport == V2rayTransport::h2_tls) s.tls_alpn = "h2";
  }
  run_async(echo_mebibyte(n, echo_.port()));
}

INSTANTIATE_TEST_SUITE_P(
    Inbounds, V2rayTransportTest,
    ::testing::Values(V2rayCase{V2rayProtocol::vless, V2rayTransport::ws},
                      V2rayCase{V2rayProtocol::vmess, V2rayTransport::ws},
                      V2rayCase{V2rayProtocol::vless, V2rayTransport::ws_tls},
                      V2rayCase{V2rayProtocol::vmess, V2rayTransport::ws_tls},
                      V2rayCase{V2rayProtocol::vless, V2rayTransport::h2_tls},
                      V2rayCase{V2rayProtocol::vmess, V2rayTransport::h2_tls}),
    [](const auto& info) {
      // Names take the form protocol_transport with dashes turned into underscores, because
      // parameterized test names may hold only letters, digits and underscores.
      std::string name = fmt::format("{}_{}", quorb::test::to_string(info.param.protocol),
                                     quorb::test::to_string(info.param.transport));
      std::ranges::replace(name, '-', '_');
      return name;
    });

// v2ray serves its h2 transport as cleartext HTTP/2 when no TLS is set.
TEST(V2rayCleartextH2, VlessOverPlainHttp2) {
  quorb::test::TcpEchoServer echo;
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  auto port = quorb::test::free_tcp_port();
  // Runs the server from a written config: a VLESS inbound on the h2 network with path /h2 and
  // host h2.test, and no TLS settings.
  quorb::test::PeerProcess v2ray("v2ray-h2c");
  auto config = v2ray.write_file("config.json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
    "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}},
    "streamSettings": {{"network": "h2", "httpSettings": {{"path": "/h2", "host": ["h2.test"]}}}}}}],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                            port, uuid));
  v2ray.start({"v2ray", "-config", config.string()});
  // Waits until the port accepts connections, so the dial does not race the server's start.
  v2ray.wait_tcp_listening(port);
  Node n;
  n.node = {"v2ray-h2c", "127.0.0.1", port, "vless"};
  n.secret = uuid;
  n.settings.transport = TransportKind::Http2;
  // ws_path and ws_host carry the h2 path and host, which match the inbound's httpSettings.
  n.settings.ws_path = "/h2";
  n.settings.ws_host = "h2.test";
  run_async(echo_mebibyte(n, echo.port()));
}

TEST(TrojanGfw, TrojanOverTls) {
  quorb::test::TcpEchoServer echo;
  quorb::test::TrojanServer server;
  Node n;
  n.protocol = Protocol::trojan;
  n.secret = server.options().password;
  n.node = {"trojan", "127.0.0.1", server.port(), "trojan"};
  // Transport stays at its default, so the Trojan request goes straight onto the TLS stream.
  n.settings.tls_enabled = true;
  n.settings.tls_sni = server.options().sni;
  n.settings.ca_cert_path = server.certificate().cert.string();
  // The capture starts just before the dial. The logged server_name is the SNI taken from the
  // server options.
  LogCapture log;
  run_async(echo_mebibyte(n, echo.port()));
  EXPECT_EQ(
      log.wait_for(fmt::format("established TLS transport to 127.0.0.1:{} with server_name='localhost'", server.port()))
          .size(),
      1u);
}

TEST(TrojanGfw, TlsConfigurationAndHandshakeFailures) {
  quorb::test::TrojanServer server;
  // Both dials below must fail during TLS setup, so the target port 0 is never used.
  TransportNode node{"trojan", "127.0.0.1", server.port(), "trojan"};
  run_async([&]() -> asio::awaitable<void> {
    TrojanTransportConfig missing_ca;
    missing_ca.tls_enabled = true;
    // A CA file that does not exist, given with spaces around its path, must fail as a Config
    // error rather than a Handshake error.
    missing_ca.ca_cert_path = " /nonexistent/ca.pem ";
    auto r = co_await dial_transport(node, "127.0.0.1", 0, &missing_ca);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Config) << r.error().to_string();
    }

    TrojanTransportConfig wrong_name;
    wrong_name.tls_enabled = true;
    // With the right CA but a different SNI, the failure is a Handshake error whose text starts
    // with the TLS handshake prefix checked below.
    wrong_name.tls_sni = "wrong.example";
    wrong_name.ca_cert_path = server.certificate().cert.string();
    r = co_await dial_transport(node, "127.0.0.1", 0, &wrong_name);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Handshake);
      EXPECT_TRUE(r.error().to_string().starts_with("handshake failed: tls handshake error: "))
          << r.error().to_string();
    }
  }());
}

}  // namespace
}  // namespace quorb::transport
