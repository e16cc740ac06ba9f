// The transport stack's refusals and derived values, without a network.
#include "transport/transport_stack.h"

#include <gtest/gtest.h>

#include "h2_test_util.h"
#include "support/async_test.h"

namespace quorb::transport {
namespace {
namespace asio = boost::asio;
using quorb::test::run_async;
using test::LogCapture;

// No lookup succeeds in these tests. This node's name, host, port and protocol label appear in the
// log lines checked below.
const TransportNode kNode{"node-a", "node.test", 8443, "vless"};

// Builds settings for one kind and adds a REALITY block when reality is true.
TrojanTransportConfig with_kind(TransportKind kind, bool reality) {
  TrojanTransportConfig s;
  s.transport = kind;
  if (reality) s.reality = TrojanRealityConfig{"sni.example", "key", "", "chrome", "auto", std::nullopt};
  return s;
}

// One row of the refusal table: the kind, whether REALITY is on, and the text of the expected
// config error.
struct RefusalCase {
  TransportKind kind;
  bool reality;
  const char* refusal;  // empty: the dial goes on to the TCP connect
};

TEST(TransportStack, RefusalsComeBeforeAnyConnect) {
  // Six combinations are refused before any lookup. The other six pass the refusal stage and fail
  // only at the resolver, which always refuses.
  const RefusalCase cases[] = {
      {TransportKind::WebSocket, true,
       "REALITY over WebSocket is not supported by the live relay; use tcp/raw or grpc"},
      {TransportKind::Http2, true, "REALITY over H2 is not supported; use tcp/raw or grpc"},
      {TransportKind::HttpUpgrade, true,
       "REALITY over HTTPUpgrade is not supported by the live relay; use tcp/raw or grpc"},
      {TransportKind::SplitHttp, true, "SplitHTTP/XHTTP REALITY is parsed but not supported by the live relay yet"},
      {TransportKind::HttpUpgrade, false, "HTTPUpgrade transport is parsed but not supported by the live relay yet"},
      {TransportKind::SplitHttp, false, "SplitHTTP/XHTTP transport is parsed but not supported by the live relay yet"},
      {TransportKind::Tcp, true, ""},
      {TransportKind::Grpc, true, ""},
      {TransportKind::Tcp, false, ""},
      {TransportKind::WebSocket, false, ""},
      {TransportKind::Http2, false, ""},
      {TransportKind::Grpc, false, ""},
  };
  for (const auto& c : cases) {
    // The trace number combines kind and reality, so a failing row can be told apart from the
    // other rows of the same kind.
    SCOPED_TRACE(static_cast<int>(c.kind) * 2 + c.reality);
    run_async([&c]() -> asio::awaitable<void> {
      int lookups = 0;
      // The resolver counts its calls and always fails. A dial that gets past the refusals
      // therefore ends as a Connect error after exactly one lookup.
      net::HostResolver resolver = [&lookups](std::string,
                                              std::string) -> asio::awaitable<IoResult<net::TcpEndpoints>> {
        ++lookups;
        co_return io_fail(IoErrorKind::Other, "lookup refused by the test");
      };
      auto settings = with_kind(c.kind, c.reality);
      auto r = co_await dial_transport(kNode, "example.com", 443, &settings, resolver);
      EXPECT_FALSE(r.has_value());
      if (r) co_return;
      // A refusal must be a Config error whose text is "config error: " followed by the row's
      // text, with no lookup made.
      if (*c.refusal) {
        EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Config);
        EXPECT_EQ(r.error().to_string(), std::string("config error: ") + c.refusal);
        EXPECT_EQ(lookups, 0);
      } else {
        EXPECT_EQ(r.error().kind(), net::ConnectorError::Kind::Connect);
        EXPECT_EQ(lookups, 1);
      }
    }());
  }
}

TEST(TransportStack, ConnectFailureIsLoggedWithTheNodeAddress) {
  LogCapture log;
  run_async([]() -> asio::awaitable<void> {
    net::HostResolver resolver = [](std::string, std::string) -> asio::awaitable<IoResult<net::TcpEndpoints>> {
      co_return io_fail(IoErrorKind::Other, "no such host");
    };
    // With nullptr settings the dial goes straight to plain TCP, and the resolver's message is
    // carried into the Connect error text.
    auto r = co_await dial_transport(kNode, "example.com", 443, nullptr, resolver);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "connect failed: no such host");
    }
  }());
  // lines() returns every captured line, so this also proves nothing else is logged. There is one
  // info line before connecting and one error line giving the node address and the target.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "quorb_proxy_stream [info] proxy connector 'node-a' starting vless live transport connect: local "
                "target example.com:443 via node.test:8443",
                "quorb_proxy_stream [error] proxy connector 'node-a' failed to connect to node.test:8443 for "
                "example.com:443: no such host"}));
}

TEST(TransportStack, DerivedValues) {
  // alpn_list splits on commas, trims each item and drops empty ones. An absent value gives an
  // empty list.
  EXPECT_EQ(alpn_list(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(alpn_list(" h2 , ,http/1.1,"), (std::vector<std::string>{"h2", "http/1.1"}));
  // node_address joins host and port with a colon and does not bracket IPv6, unlike h2_authority
  // below.
  EXPECT_EQ(node_address({"n", "::1", 443, "trojan"}), "::1:443");

  TrojanTransportConfig s;
  s.transport = TransportKind::WebSocket;
  // A blank ws_host is ignored, so both the WebSocket host and the authority fall back to the node
  // address.
  s.ws_host = "  ";
  EXPECT_EQ(ws_connect_host(s, "192.0.2.9"), "192.0.2.9");
  EXPECT_EQ(h2_authority(s, "192.0.2.9"), "192.0.2.9");
  // ws_connect_host and h2_authority use tls_sni as is, spaces included, while tls_server_name
  // trims it.
  s.tls_sni = " sni.example ";
  EXPECT_EQ(ws_connect_host(s, "192.0.2.9"), " sni.example ");
  EXPECT_EQ(h2_authority(s, "192.0.2.9"), " sni.example ");
  EXPECT_EQ(tls_server_name(s, "192.0.2.9"), "sni.example");
  // A non-blank ws_host takes precedence over tls_sni and is trimmed.
  s.ws_host = " ws.example ";
  EXPECT_EQ(ws_connect_host(s, "192.0.2.9"), "ws.example");
  EXPECT_EQ(h2_authority(s, "192.0.2.9"), "ws.example");

  TrojanTransportConfig r;
  // When REALITY is present, its server_name becomes the authority and takes precedence over the
  // address fallback.
  r.reality = TrojanRealityConfig{};
  r.reality->server_name = "";
  EXPECT_EQ(h2_authority(r, "192.0.2.9"), "");  // the REALITY name, even empty
  // Without REALITY and with no host or SNI set, an IPv6 address is bracketed for the authority
  // but not for the TLS server name.
  r.reality.reset();
  EXPECT_EQ(h2_authority(r, "2001:db8::7"), "[2001:db8::7]");
  EXPECT_EQ(tls_server_name(r, "2001:db8::7"), "2001:db8::7");

  TrojanTransportConfig p;
  // ws_request_path defaults to "/" and otherwise returns the trimmed ws_path without adding a
  // leading slash.
  EXPECT_EQ(ws_request_path(p), "/");
  p.ws_path = " ws ";
  EXPECT_EQ(ws_request_path(p), "ws");
  // For Http2, h2_request_path follows the same rule as the WebSocket path, and a blank path gives
  // "/".
  p.transport = TransportKind::Http2;
  EXPECT_EQ(h2_request_path(p), "ws");
  p.ws_path = "/up";
  EXPECT_EQ(h2_request_path(p), "/up");
  p.ws_path = " ";
  EXPECT_EQ(h2_request_path(p), "/");
  // For Grpc the path is /<service>/Tun built from the trimmed service name, and ws_path is
  // ignored. A blank service name falls back to GunService.
  p.transport = TransportKind::Grpc;
  EXPECT_EQ(h2_request_path(p), "/GunService/Tun");
  p.grpc_service_name = "  ";
  EXPECT_EQ(h2_request_path(p), "/GunService/Tun");
  p.grpc_service_name = " Tunnel ";
  EXPECT_EQ(h2_request_path(p), "/Tunnel/Tun");
}

TEST(TransportStack, RealityOptions) {
  TrojanTransportConfig s;
  s.transport = TransportKind::Grpc;
  s.reality = TrojanRealityConfig{"sni.example", "pk", "ab", "firefox", " X25519 ", std::string("/s")};
  // reality_client_options copies the REALITY fields and parses keyshare ignoring case and spaces.
  // ALPN comes from tls_alpn when set, otherwise h2 for gRPC, otherwise none.
  auto o = reality_client_options(s);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->alpn, std::vector<std::string>{"h2"});  // gRPC without tls_alpn
  EXPECT_EQ(o->keyshare, tls::RealityKeyShare::X25519);
  EXPECT_EQ(o->server_name, "sni.example");
  EXPECT_EQ(o->fingerprint, "firefox");
  EXPECT_EQ(o->spider_x, "/s");
  s.tls_alpn = "http/1.1";
  EXPECT_EQ(reality_client_options(s)->alpn, std::vector<std::string>{"http/1.1"});
  s.transport = TransportKind::Tcp;
  s.tls_alpn.reset();
  EXPECT_TRUE(reality_client_options(s)->alpn.empty());
  // An unknown keyshare fails the whole call with a Config error that quotes the value.
  s.reality->keyshare = "kyber";
  auto bad = reality_client_options(s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "config error: unsupported REALITY keyshare: 'kyber'");
}

}  // namespace
}  // namespace quorb::transport
