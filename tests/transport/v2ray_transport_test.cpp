// WebSocket and plain HTTP/2 transports against v2ray 4.34 VLESS inbounds,
// to a loopback echo origin through v2ray's freedom outbound. The VLESS
// request header is written by hand: this checks the transports only.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "crypto/hash.h"
#include "echo_origin.h"
#include "h2_test_util.h"
#include "local_peer.h"
#include "support/async_test.h"
#include "transport/h2_transport_stream.h"
#include "transport/websocket.h"

namespace quorb::transport {
namespace {
using namespace test;
using quorb::test::LocalPeer;
using quorb::test::run_async;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

Bytes vless_request(std::uint16_t port) {
  Bytes r{0x00};
  std::string hex;
  for (char c : std::string_view(kUuid))
    if (c != '-') hex.push_back(c);
  put_bytes(r, *hex_decode(hex));
  put_u8(r, 0x00);  // no addons
  put_u8(r, 0x01);  // TCP
  put_be16(r, port);
  put_u8(r, 0x01);  // IPv4
  put_bytes(r, Bytes{127, 0, 0, 1});
  return r;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

// Sends the VLESS header and 1 MiB through s, reads the VLESS response
// header and the echo, and compares digests.
asio::awaitable<void> vless_echo_mebibyte(net::ProxyStream& s, std::uint16_t origin_port) {
  static const std::string data = pattern(1 << 20);
  Bytes first = vless_request(origin_port);
  EXPECT_TRUE(co_await net::write_all(s, first));
  auto writer = [&s]() -> asio::awaitable<void> {
    for (std::size_t off = 0; off < data.size(); off += 30000)
      EXPECT_TRUE(co_await net::write_all(s, as_bytes(std::string_view(data).substr(off, 30000))));
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writer(), asio::detached);
  Bytes head(2);
  EXPECT_TRUE(co_await net::read_exact(s, head));
  EXPECT_EQ(hex_encode(head), "0000");
  Bytes echoed(data.size());
  auto r = co_await net::read_exact(s, echoed);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  EXPECT_EQ(hex_encode(crypto::hash(crypto::HashAlg::Sha256, echoed)),
            hex_encode(crypto::hash(crypto::HashAlg::Sha256, as_bytes(data))));
}

class V2rayTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ws_port_ = quorb::test::free_tcp_port();
    h2_port_ = quorb::test::free_tcp_port();
    config_ = std::filesystem::temp_directory_path() / fmt::format("quorb-v2ray-{}.json", ::getpid());
    std::ofstream(config_) << fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {0}, "protocol": "vless",
      "settings": {{"clients": [{{"id": "{2}"}}], "decryption": "none"}},
      "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/vless"}}}}}},
    {{"listen": "127.0.0.1", "port": {1}, "protocol": "vless",
      "settings": {{"clients": [{{"id": "{2}"}}], "decryption": "none"}},
      "streamSettings": {{"network": "h2", "httpSettings": {{"path": "/h2", "host": ["h2.test"]}}}}}}
  ],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                          ws_port_, h2_port_, kUuid);
    h2_peer_ = std::make_unique<LocalPeer>(std::vector<std::string>{"v2ray", "-config", config_.string()}, h2_port_);
    origin_ = std::make_unique<EchoOrigin>();
  }
  static void TearDownTestSuite() {
    h2_peer_.reset();
    origin_.reset();
    std::filesystem::remove(config_);
  }
  static std::uint16_t ws_port_, h2_port_;
  static std::filesystem::path config_;
  static std::unique_ptr<LocalPeer> h2_peer_;
  static std::unique_ptr<EchoOrigin> origin_;
};
std::uint16_t V2rayTransportTest::ws_port_ = 0;
std::uint16_t V2rayTransportTest::h2_port_ = 0;
std::filesystem::path V2rayTransportTest::config_;
std::unique_ptr<LocalPeer> V2rayTransportTest::h2_peer_;
std::unique_ptr<EchoOrigin> V2rayTransportTest::origin_;

TEST_F(V2rayTransportTest, VlessOverWebSocket) {
  run_async([]() -> asio::awaitable<void> {
    WsClientConfig config;
    config.path = "vless";
    auto ws = co_await websocket_connect(co_await dial_loopback(ws_port_), "127.0.0.1", ws_port_, false, config);
    EXPECT_TRUE(ws.has_value());
    if (ws) co_await vless_echo_mebibyte(**ws, origin_->port());
  }());
}

TEST_F(V2rayTransportTest, VlessOverPlainHttp2) {
  run_async([]() -> asio::awaitable<void> {
    auto hs = co_await h2_client_handshake(co_await dial_loopback(h2_port_));
    EXPECT_TRUE(hs.has_value());
    spawn_h2_carrier_task(std::move(hs->connection), co_await asio::this_coro::executor);
    auto s = co_await open_h2_transport_stream(hs->sender, "h2.test", "/h2", false);
    EXPECT_TRUE(s.has_value());
    hs->sender = {};
    if (s) co_await vless_echo_mebibyte(**s, origin_->port());
  }());
}

}  // namespace
}  // namespace quorb::transport
