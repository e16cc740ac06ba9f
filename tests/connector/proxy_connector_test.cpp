// build_handshake per kind, the raw-target header, and the refusals of
// connect / connect_stream that happen before any dial.
#include <filesystem>

#include <gtest/gtest.h>

#include "connector/detail/prepared_outbound.h"
#include "connector/proxy_connector.h"
#include "support/async_test.h"
#include "support/echo_server.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
using quorb::test::run_async;

// Used by the VLESS and VMess rows; kU holds the same value as a std::string for the aggregate
// initialisers.
constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

ProxyConnector make(OutboundKind kind) {
  // Port 9 on 127.0.0.1: a dial would be refused, so a refusal that comes
  // before the dial shows as Config, not Connect.
  return ProxyConnector("unit", {"127.0.0.1", std::move(kind), 9});
}

// The names come back in the same order as the kinds are listed, one fixed string per kind.
TEST(ProtocolName, FollowsKindOrder) {
  std::vector<OutboundKind> kinds{RawTcp{},   RawTcpTarget{}, ShadowsocksKind{}, TrojanKind{},
                                  VlessKind{}, VmessKind{},    AnyTlsKind{},      ZephelKind{}};
  std::vector<std::string_view> names;
  for (const auto& k : kinds) names.push_back(protocol_name(k));
  EXPECT_EQ(names, (std::vector<std::string_view>{"rawtcp", "rawtcp-target", "shadowsocks", "trojan", "vless",
                                                  "vmess", "anytls", "zephel"}));
}

TEST(BuildHandshake, RawCopiesThePayload) {
  // RawTcp adds no header: the handshake is the payload as given, and empty when there is none.
  EXPECT_EQ(make(RawTcp{}).build_handshake_only("example.com", 80).value(), Bytes{});
  EXPECT_EQ(make(RawTcp{}).build_handshake("example.com", 80, Bytes{1, 2}).value(), (Bytes{1, 2}));
}

TEST(BuildHandshake, RawTargetHeader) {
  auto hs = make(RawTcpTarget{}).build_handshake("10.1.2.3", 443, Bytes{0xAA});
  ASSERT_TRUE(hs);
  EXPECT_EQ(hex_encode(*hs), hex_encode(as_bytes("VAROZUDA1")) + "0000" + "0008" +
                                 hex_encode(as_bytes("10.1.2.3")) + "01bb" + "aa");
  auto with_prefix = make(RawTcpTarget{Bytes{7, 8}}).build_handshake_only("", 1);
  ASSERT_TRUE(with_prefix);
  // With the prefix {7, 8}: length 0002, the prefix bytes 0708, an empty host with length 0000,
  // port 1 as 0001, and no payload.
  EXPECT_EQ(hex_encode(*with_prefix), hex_encode(as_bytes("VAROZUDA1")) + "0002" + "0708" + "0000" + "0001");
}

TEST(BuildHandshake, RawTargetLengthLimits) {
  std::string host(65535, 'h');
  auto ok = make(RawTcpTarget{}).build_handshake_only(host, 1);
  ASSERT_TRUE(ok);
  // 65535 is the largest host the 16-bit length field allows: 9 + 2 + 2 + 65535 + 2 = 65550 bytes.
  EXPECT_EQ(ok->size(), 9 + 2 + 2 + 65535 + 2u);
  host.push_back('h');
  // When both the host and the prefix are too long, the host error is reported, so the host is
  // checked first.
  auto both_long = make(RawTcpTarget{Bytes(65536)}).build_handshake_only(host, 1);
  ASSERT_FALSE(both_long);
  EXPECT_EQ(both_long.error().to_string(), "config error: raw TCP target host is too long");
  auto prefix_long = make(RawTcpTarget{Bytes(65536)}).build_handshake_only("h", 1);
  ASSERT_FALSE(prefix_long);
  EXPECT_EQ(prefix_long.error().to_string(), "config error: raw TCP target metadata prefix is too long");
}

TEST(BuildHandshake, ProtocolKindsAndRefusals) {
  // VLESS: request header, the encryption setting plays no part.
  auto vless_plain = make(VlessKind{std::string(kUuid), std::nullopt, std::nullopt, std::nullopt})
                         .build_handshake("example.com", 443, Bytes{'p'});
  auto vless_enc = make(VlessKind{std::string(kUuid), std::nullopt, "mlkem768x25519plus.native.0rtt.k", std::nullopt})
                       .build_handshake("example.com", 443, Bytes{'p'});
  ASSERT_TRUE(vless_plain);
  // The encryption setting leaves the request header unchanged, and the payload is appended at the
  // end.
  EXPECT_EQ(*vless_plain, vless_enc.value());
  EXPECT_EQ(vless_plain->back(), 'p');
  EXPECT_EQ((*vless_plain)[0], 0);  // version

  auto bad_uuid = make(VlessKind{"not-a-uuid", std::nullopt, std::nullopt, std::nullopt}).build_handshake_only("a", 1);
  ASSERT_FALSE(bad_uuid);
  // A malformed UUID is a Handshake error, not Config, because it is found while building the
  // header.
  EXPECT_EQ(bad_uuid.error().kind(), ConnectorError::Kind::Handshake);

  // Trojan: 56 hex digits, CRLF, command, address, CRLF.
  auto trojan = make(TrojanKind{"pw", std::nullopt}).build_handshake_only("a.b", 80);
  ASSERT_TRUE(trojan);
  // 56 + 2 + 1 + 1 + 1 + 3 + 2 + 2 = 68 bytes, where the 1 + 3 is the length byte and "a.b".
  EXPECT_EQ(trojan->size(), 56 + 2 + 1 + 1 + 1 + 3 + 2 + 2u);

  // VMess refuses a payload (it travels through the stream).
  EXPECT_TRUE(make(VmessKind{std::string(kUuid), "auto", std::nullopt}).build_handshake_only("a.b", 80));
  auto vmess_payload = make(VmessKind{std::string(kUuid), "auto", std::nullopt}).build_handshake("a.b", 80, Bytes{1});
  ASSERT_FALSE(vmess_payload);
  EXPECT_EQ(vmess_payload.error().kind(), ConnectorError::Kind::Handshake);
  auto vmess_security = make(VmessKind{std::string(kUuid), "rc4", std::nullopt}).build_handshake_only("a.b", 80);
  ASSERT_FALSE(vmess_security);
  // An unknown security name such as "rc4" is a Handshake error.
  EXPECT_EQ(vmess_security.error().kind(), ConnectorError::Kind::Handshake);

  // Shadowsocks AEAD: salt, then the sealed address chunk.
  auto ss = make(ShadowsocksKind{{"n", "pw", protocol::shadowsocks::ShadowsocksCipher::Aes256Gcm}, std::nullopt})
                .build_handshake_only("a.b", 80);
  ASSERT_TRUE(ss);
  // 32 salt bytes for AES-256-GCM, the 2-byte sealed length and its 16-byte tag, then the 7-byte
  // address (type, length, "a.b", port) and its 16-byte tag: 73 bytes.
  EXPECT_EQ(ss->size(), 32 + 2 + 16 + (1 + 1 + 3 + 2) + 16u);

  EXPECT_EQ(make(AnyTlsKind{}).build_handshake_only("a", 1).error().to_string(),
            "config error: AnyTLS uses multiplexed streams; call connect_stream() instead");
  // Zephel's build_handshake text differs from its connect() refusal below, while AnyTLS uses the
  // same text for both.
  EXPECT_EQ(make(ZephelKind{}).build_handshake_only("a", 1).error().to_string(),
            "config error: Zephel does not use build_handshake(); call connect_stream() instead");
}

// `name` becomes the test name through the lambda given to INSTANTIATE_TEST_SUITE_P.
struct Refusal {
  std::string name;
  OutboundKind kind;
  bool via_connect;  // connect(), else connect_stream()
  std::string text;
};

class ConnectRefusal : public ::testing::TestWithParam<Refusal> {};

// make() points at port 9, so any dial would fail with a connect error. Getting "config error: "
// therefore shows that the refusal came first.
TEST_P(ConnectRefusal, FailsWithConfigBeforeDialing) {
  auto connector = make(GetParam().kind);
  auto error = run_async([&]() -> asio::awaitable<std::string> {
    if (GetParam().via_connect) {
      auto r = co_await connector.connect("example.com", 80);
      co_return r ? std::string("connected") : r.error().to_string();
    }
    auto r = co_await connector.connect_stream("example.com", 80);
    co_return r ? std::string("connected") : r.error().to_string();
  }());
  EXPECT_EQ(error, "config error: " + GetParam().text);
}

// Sets only the transport kind and the TLS flag; every other transport field keeps its default.
TrojanTransportConfig transport(transport::TransportKind kind, bool tls) {
  TrojanTransportConfig t;
  t.transport = kind;
  t.tls_enabled = tls;
  return t;
}

using transport::TransportKind;
const std::string kU(kUuid);

// No TLS, an empty public key and an empty short id. The empty key is what the
// vless_vision_reality_bad_key row expects ("public_key is required", short_id_len=0).
TrojanTransportConfig reality(TransportKind kind) {
  TrojanTransportConfig t = transport(kind, false);
  t.reality = transport::TrojanRealityConfig{"www.example.com", "", "", "chrome", "auto", std::nullopt};
  return t;
}

// The connect() rows cover the kinds that need a stream layer, plus Trojan with TLS or WebSocket.
// The connect_stream() rows cover transports and REALITY pairings that are refused outright, the
// Vision flow with a missing key, and an encryption setting with no authentication key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRefusal,
    ::testing::Values(
        Refusal{"vless_connect", VlessKind{kU, {}, {}, {}}, true,
                "VLESS response headers require connect_stream() instead"},
        Refusal{"vmess_connect", VmessKind{kU, "auto", {}}, true,
                "VMess uses encrypted streams; call connect_stream() instead"},
        Refusal{"shadowsocks_connect", ShadowsocksKind{}, true,
                "Shadowsocks needs its encrypted stream; call connect_stream() instead"},
        Refusal{"anytls_connect", AnyTlsKind{}, true, "AnyTLS uses multiplexed streams; call connect_stream() instead"},
        Refusal{"zephel_connect", ZephelKind{}, true, "Zephel uses multiplexed streams; call connect_stream() instead"},
        Refusal{"trojan_tls_connect", TrojanKind{"pw", transport(TransportKind::Tcp, true)}, true,
                "configured transport requires connect_stream() live dialing"},
        Refusal{"trojan_ws_connect", TrojanKind{"pw", transport(TransportKind::WebSocket, false)}, true,
                "configured transport requires connect_stream() live dialing"},
        Refusal{"trojan_httpupgrade_stream", TrojanKind{"pw", transport(TransportKind::HttpUpgrade, true)}, false,
                "HTTPUpgrade transport is parsed but not supported by the live relay yet"},
        Refusal{"vmess_splithttp_stream", VmessKind{kU, "auto", transport(TransportKind::SplitHttp, false)}, false,
                "SplitHTTP/XHTTP transport is parsed but not supported by the live relay yet"},
        Refusal{"vless_reality_h2_stream", VlessKind{kU, {}, {}, reality(TransportKind::Http2)}, false,
                "REALITY over H2 is not supported; use tcp/raw or grpc"},
        Refusal{"vless_reality_splithttp_stream", VlessKind{kU, {}, {}, reality(TransportKind::SplitHttp)}, false,
                "SplitHTTP/XHTTP REALITY is parsed but not supported by the live relay yet"},
        Refusal{"trojan_reality_ws_stream", TrojanKind{"pw", reality(TransportKind::WebSocket)}, false,
                "REALITY over WebSocket is not supported by the live relay; use tcp/raw or grpc"},
        Refusal{"vless_vision_reality_bad_key", VlessKind{kU, " XTLS-RPRX-Vision ", {}, reality(TransportKind::Tcp)},
                false,
                "invalid REALITY config (server_name='www.example.com', fingerprint='chrome', alpn='<none>', "
                "keyshare='auto', short_id_len=0): invalid reality config: reality public_key is required"},
        Refusal{"vless_vision_encryption_without_key",
                VlessKind{kU, "xtls-rprx-vision", "mlkem768x25519plus.native.0rtt.k", reality(TransportKind::Tcp)}, false,
                "VLESS encryption config does not contain an authentication key"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Settings derived once per connector (copies share them) keep the step and
// the text of their errors: these show after the dial, so a closed port
// still reports the dial. A VLESS node's probe meets the same error.
TEST(PreparedSettings, ErrorsKeepTheirStepAndText) {
  // A connector pointed at this server dials successfully, so the error it reports comes from the
  // setting itself.
  quorb::test::TcpEchoServer echo;
  struct Row {
    std::string name;
    OutboundKind kind;
    std::string text;
    // What a closed port gives: the dial's error, or this text when the
    // setting is refused before the dial.
    bool before_dial = false;
  };
  // The 2022 cipher needs a base64 key, and this password does not decode.
  protocol::shadowsocks::ShadowsocksSettings bad_psk{"t", "not base64!", protocol::shadowsocks::ShadowsocksCipher::Blake3Aes128Gcm};
  TrojanTransportConfig bad_reality = reality(TransportKind::Tcp);
  // Per the row texts, this key decodes to 3 bytes where 32 are expected.
  bad_reality.reality->public_key = "AQID";
  // REALITY under gRPC (checked after the dial) and WebSocket (refused before).
  const auto over = [](TransportKind kind, std::string key, std::string short_id, std::string keyshare) {
    TrojanTransportConfig t = reality(kind);
    t.reality->public_key = std::move(key);
    t.reality->short_id = std::move(short_id);
    t.reality->keyshare = std::move(keyshare);
    return t;
  };
  // 32 bytes of value 1, URL-safe and unpadded, so the key check passes and the short-id and
  // key-share checks are reached.
  const std::string good_key = base64_encode(Bytes(32, 1), Base64Alphabet::UrlSafe, false);
  const std::string grpc_context =
      "config error: invalid REALITY config (server_name='www.example.com', fingerprint='chrome', alpn='h2', ";
  // Of the two rows with the same bad key, only the Vision one is refused before the dial; without
  // Vision the key is checked after the dial. REALITY over WebSocket is refused before the dial
  // whatever the key.
  const std::vector<Row> rows = {
      {"vmess_security", VmessKind{kU, "rc4", {}}, "handshake failed: unsupported vmess security: rc4"},
      {"vmess_uuid", VmessKind{"u", "auto", {}}, "handshake failed: invalid vmess uuid encoding"},
      {"vless_encryption", VlessKind{kU, {}, "bogus", {}}, "config error: unsupported VLESS encryption config 'bogus'"},
      {"shadowsocks_2022_key", ShadowsocksKind{bad_psk, {}}, "handshake failed: shadowsocks crypto error: invalid aead-2022 key encoding"},
      {"reality_key", VlessKind{kU, "xtls-rprx-vision", {}, bad_reality},
       "config error: invalid REALITY config (server_name='www.example.com', fingerprint='chrome', alpn='<none>', "
       "keyshare='auto', short_id_len=0): invalid reality config: reality public_key decoded to 3 bytes, expected 32",
       true},
      {"reality_tcp_key_without_vision", VlessKind{kU, {}, {}, bad_reality},
       "config error: invalid REALITY config (server_name='www.example.com', fingerprint='chrome', alpn='<none>', "
       "keyshare='auto', short_id_len=0): invalid reality config: reality public_key decoded to 3 bytes, expected 32"},
      {"reality_grpc_key", TrojanKind{"pw", over(TransportKind::Grpc, "AQID", "", "x25519")},
       grpc_context + "keyshare='x25519', short_id_len=0): invalid reality config: reality public_key decoded to 3 "
                      "bytes, expected 32"},
      {"reality_grpc_short_id", VlessKind{kU, {}, {}, over(TransportKind::Grpc, good_key, "a1zz", "auto")},
       grpc_context + "keyshare='auto', short_id_len=4): invalid reality config: invalid reality short_id hex: invalid character 'z' at offset 2"},
      {"reality_grpc_keyshare", VmessKind{kU, "auto", over(TransportKind::Grpc, good_key, "", "kyber")},
       "config error: unsupported REALITY keyshare: 'kyber'"},
      {"reality_ws_key", VlessKind{kU, {}, {}, over(TransportKind::WebSocket, "AQID", "zz", "auto")},
       "config error: REALITY over WebSocket is not supported by the live relay; use tcp/raw or grpc", true},
  };
  for (const auto& row : rows) {
    const ProxyConnector closed = make(row.kind);
    // A copy shares the prepared settings, so both return the same object.
    EXPECT_EQ(&ProxyConnector(closed).prepared(), &closed.prepared()) << row.name;
    // REALITY settings are prepared only for the rows named "reality…", including the gRPC
    // key-share row and the WebSocket row.
    EXPECT_EQ(closed.prepared().reality.has_value(), row.name.starts_with("reality")) << row.name;
    const ProxyConnector open("unit", {"127.0.0.1", row.kind, echo.port()});
    const bool vless = std::holds_alternative<VlessKind>(row.kind);
    auto errors = run_async([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      auto a = co_await closed.connect_stream("example.com", 80);
      auto b = co_await open.connect_stream("example.com", 80);
      std::pair<std::string, std::string> out{a ? std::string("connected") : a.error().to_string(),
                                              b ? std::string("connected") : b.error().to_string()};
      if (vless) {
        auto probe = co_await open.connect_probe_stream("example.com", 80);
        // For VLESS rows the probe on the open port must fail with the same text as
        // connect_stream.
        EXPECT_EQ(probe ? std::string("connected") : probe.error().to_string(), row.text) << row.name << " (probe)";
      }
      co_return out;
    }());
    if (row.before_dial)
      EXPECT_EQ(errors.first, row.text) << row.name;
    else
      EXPECT_TRUE(errors.first.starts_with("connect failed: ")) << row.name << ": " << errors.first;
    EXPECT_EQ(errors.second, row.text) << row.name;
  }
}

// The AnyTLS pool and its thread come with the first AnyTLS dial only.
TEST(AnyTlsPool, StartsOnlyWhenAnAnyTlsNodeDials) {
  const auto threads = [] {
    std::size_t n = 0;
    // On Linux each entry in /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const auto dial = [](const ProxyConnector& c) {
    return run_async([&]() -> asio::awaitable<bool> {
      auto r = co_await c.connect_stream("example.com", 80);
      co_return r.has_value();
    }());
  };
  quorb::test::open_runtime_descriptors();
  const std::size_t before = threads();
  const ProxyConnector ss = make(ShadowsocksKind{{"t", "pw", protocol::shadowsocks::ShadowsocksCipher::Aes128Gcm}, {}});
  // The dial to port 9 fails without starting a thread or an AnyTLS pool.
  EXPECT_FALSE(dial(ss));
  EXPECT_EQ(threads(), before);
  EXPECT_FALSE(ss.anytls_pool_made());

  const ProxyConnector anytls = make(AnyTlsKind{"pw", {}, {}, {}, true});
  const ProxyConnector copy = anytls;
  // Building and copying an AnyTLS connector starts nothing yet.
  EXPECT_EQ(threads(), before);
  EXPECT_FALSE(dial(copy));
  EXPECT_TRUE(anytls.anytls_pool_made());
  // The pool made by the copy's dial is the one the original sees, and the dial starts exactly one
  // thread even though it fails.
  EXPECT_EQ(anytls.anytls_pool().value(), copy.anytls_pool().value());
  EXPECT_EQ(threads(), before + 1);
}

TEST(ConnectStream, DialFailureIsConnect) {
  // Nothing listens on 127.0.0.1:9 here.
  auto connector = make(RawTcp{});
  auto r = run_async([&]() -> asio::awaitable<ConnectorResult<net::ProxyStreamPtr>> {
    co_return co_await connector.connect_stream("example.com", 80);
  }());
  ASSERT_FALSE(r);
  // RawTcp has no pre-dial refusal, so the failed dial itself is what comes back, as a Connect
  // error.
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Connect);
}

}  // namespace
}  // namespace quorb::connector
