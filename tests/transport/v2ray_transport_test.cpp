// dial_transport against real servers: v2ray 4.34 VLESS inbounds over ws,
// ws+tls, h2+tls and cleartext h2, and trojan-gfw over TLS, each carrying
// 1 MiB to a loopback echo server and back. The VLESS and Trojan request
// headers are written by hand: these tests check the transports only.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/hash.h"
#include "h2_test_util.h"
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

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

Bytes vless_request(const std::string& uuid, std::uint16_t port) {
  Bytes r{0x00};
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex.push_back(c);
  put_bytes(r, *hex_decode(hex));
  put_u8(r, 0x00);  // no addons
  put_u8(r, 0x01);  // TCP
  put_be16(r, port);
  put_u8(r, 0x01);  // IPv4
  put_bytes(r, Bytes{127, 0, 0, 1});
  return r;
}

Bytes trojan_request(const std::string& password, std::uint16_t port) {
  Bytes r;
  put_bytes(r, hex_encode(crypto::hash(crypto::HashAlg::Sha224, as_bytes(password))));
  put_bytes(r, std::string_view("\r\n\x01\x01", 4));
  put_bytes(r, Bytes{127, 0, 0, 1});
  put_be16(r, port);
  put_bytes(r, std::string_view("\r\n"));
  return r;
}

// Dials, sends the request header and 1 MiB, reads `reply_head` bytes of
// protocol reply and the echo, and compares digests.
asio::awaitable<void> echo_mebibyte(const TransportNode& node, const TrojanTransportConfig* settings, Bytes request,
                                    std::size_t reply_head) {
  static const std::string data = pattern(1 << 20);
  auto dialed = co_await dial_transport(node, "127.0.0.1", 0, settings);
  EXPECT_TRUE(dialed.has_value()) << (dialed ? "" : dialed.error().to_string());
  if (!dialed) co_return;
  net::ProxyStream& s = **dialed;
  EXPECT_TRUE(co_await net::write_all(s, request));
  auto writer = [&s]() -> asio::awaitable<void> {
    for (std::size_t off = 0; off < data.size(); off += 30000)
      EXPECT_TRUE(co_await net::write_all(s, as_bytes(std::string_view(data).substr(off, 30000))));
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writer(), asio::detached);
  Bytes head(reply_head);
  EXPECT_TRUE(co_await net::read_exact(s, head));
  if (reply_head) {
    EXPECT_EQ(hex_encode(head), "0000");
  }
  Bytes echoed(data.size());
  auto r = co_await net::read_exact(s, echoed);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  EXPECT_EQ(hex_encode(crypto::hash(crypto::HashAlg::Sha256, echoed)),
            hex_encode(crypto::hash(crypto::HashAlg::Sha256, as_bytes(data))));
}

class V2rayTransportTest : public ::testing::TestWithParam<V2rayTransport> {
 protected:
  quorb::test::TcpEchoServer echo_;
};

TEST_P(V2rayTransportTest, VlessCarriesOneMebibyte) {
  V2rayOptions options;
  options.protocol = V2rayProtocol::vless;
  options.transport = GetParam();
  V2rayServer server(options);
  TrojanTransportConfig s;
  s.transport = GetParam() == V2rayTransport::h2_tls ? TransportKind::Http2 : TransportKind::WebSocket;
  s.ws_path = options.path;
  if (quorb::test::uses_tls(GetParam())) {
    s.tls_enabled = true;
    s.tls_sni = options.sni;
    s.ca_cert_path = server.certificate().cert.string();
    if (GetParam() == V2rayTransport::h2_tls) s.tls_alpn = "h2";
  }
  TransportNode node{"v2ray", "127.0.0.1", server.port(), "vless"};
  run_async(echo_mebibyte(node, &s, vless_request(options.uuid, echo_.port()), 2));
}

INSTANTIATE_TEST_SUITE_P(Transports, V2rayTransportTest,
                         ::testing::Values(V2rayTransport::ws, V2rayTransport::ws_tls, V2rayTransport::h2_tls),
                         [](const auto& info) {
                           std::string name = quorb::test::to_string(info.param);
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

// v2ray serves its h2 transport as cleartext HTTP/2 when no TLS is set.
TEST(V2rayCleartextH2, VlessOverPlainHttp2) {
  quorb::test::TcpEchoServer echo;
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  auto port = quorb::test::free_tcp_port();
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
  v2ray.wait_tcp_listening(port);
  TrojanTransportConfig s;
  s.transport = TransportKind::Http2;
  s.ws_path = "/h2";
  s.ws_host = "h2.test";
  TransportNode node{"v2ray-h2c", "127.0.0.1", port, "vless"};
  run_async(echo_mebibyte(node, &s, vless_request(uuid, echo.port()), 2));
}

TEST(TrojanGfw, TrojanOverTls) {
  quorb::test::TcpEchoServer echo;
  quorb::test::TrojanServer server;
  TrojanTransportConfig s;
  s.tls_enabled = true;
  s.tls_sni = server.options().sni;
  s.ca_cert_path = server.certificate().cert.string();
  TransportNode node{"trojan", "127.0.0.1", server.port(), "trojan"};
  LogCapture log;
  run_async(echo_mebibyte(node, &s, trojan_request(server.options().password, echo.port()), 0));
  EXPECT_EQ(
      log.wait_for(fmt::format("established TLS transport to 127.0.0.1:{} with server_name='localhost'", server.port()))
          .size(),
      1u);
}

TEST(TrojanGfw, TlsConfigurationAndHandshakeFailures) {
  quorb::test::TrojanServer server;
  TransportNode node{"trojan", "127.0.0.1", server.port(), "trojan"};
  run_async([&]() -> asio::awaitable<void> {
    TrojanTransportConfig missing_ca;
    missing_ca.tls_enabled = true;
    missing_ca.ca_cert_path = " /nonexistent/ca.pem ";
    auto r = co_await dial_transport(node, "127.0.0.1", 0, &missing_ca);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Config) << r.error().to_string();
    }

    TrojanTransportConfig wrong_name;
    wrong_name.tls_enabled = true;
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
