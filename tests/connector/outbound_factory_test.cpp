// The outbound factories: one table per factory, from a node's settings to
// the client, the connector or the CoilPath map, with the exact refusals.
#include <gtest/gtest.h>

#include "connector/outbound_factory.h"

namespace quorb::connector {
namespace {

using N = NodeProtocolConfig;

// Drives the outbound factories from tables. OutboundClient::from_config maps each protocol to a
// variant index or a refusal text, and proxy_connector_from_node_config to a named connector or a
// refusal. coilpath_runtime_metadata_from_node_config maps to a string map or a validation
// message. The node helpers wrap settings in an OutboundNodeConfig with a fixed host and port.
// zephel and coilpath build valid settings that single cases then break. kProfile is a valid
// CoilPath profile, and the map must carry it back unchanged.
constexpr std::string_view kProfile =
    R"({"version":1,"carrier":{"carrier_type":"h2","path":"/grpc.health.v1.Health","content_type":"application/grpc",)"
    R"("alpn":["h2"],"sni":{"mode":"transparent_forward","upstream":["edge.example.com:443"]},"spki_pins":[],"padding":{}}})";
// A well-formed UUID. Its first byte (b8) and last byte (11) are checked after parsing.
constexpr std::string_view kFactoryUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A bare N::Shadowsocks picks this overload and gets ss.example:8388. Anything already wrapped in
// N, including the table cases, goes to node.example:443.
OutboundNodeConfig node(N::Shadowsocks p) { return {"ss.example", N{std::move(p)}, 8388}; }
OutboundNodeConfig node(NodeProtocolConfig p) { return {"node.example", std::move(p), 443}; }

N::Zephel zephel(std::string psk, std::uint32_t key_id = 0, std::optional<std::string> sni = {}) {
  N::Zephel z;
  z.psk = std::move(psk);
  z.key_id = key_id;
  z.sni = std::move(sni);
  return z;
}

N::CoilPath coilpath() {
  N::CoilPath c;
  c.ca_cert_path = "/etc/ca.pem";
  c.target_meta = "meta";
  c.profile_json = std::string(kProfile);
  return c;
}

// Gives "ok" on success, so an unexpected success shows up as a mismatch against the expected
// refusal.
std::string error_of(const Result<OutboundClient, std::string>& r) { return r ? "ok" : r.error(); }
std::string error_of(const Result<ProxyConnector, std::string>& r) { return r ? "ok" : r.error(); }

TEST(OutboundFactory, ClientFromConfig) {
  struct Case {
    const char* what;
    NodeProtocolConfig protocol;
    // The index into OutboundClient::value that a successful case must produce. The table pins
    // shadowsocks at 0 through coilpath at 8.
    std::size_t variant;  // when it succeeds
    // An empty string means only that the call must fail. A non-empty one must match exactly.
    const char* error;    // nullptr: succeeds
  } cases[] = {
      {"cipher padded, capitals", N{N::Shadowsocks{"  AES-256-GCM ", "pw", {}}}, 0, nullptr},
      {"cipher unknown", N{N::Shadowsocks{"aes256gcm", "pw", {}}}, 0, "unsupported shadowsocks cipher: aes256gcm"},
      {"trojan", N{N::Trojan{"password", {}}}, 1, nullptr},
      {"vless", N{N::Vless{std::string(kFactoryUuid), "xtls-rprx-vision", "none", {}}}, 2, nullptr},
      {"vless bad uuid", N{N::Vless{"not-a-uuid", {}, {}, {}}}, 2, ""},
      {"vmess", N{N::Vmess{std::string(kFactoryUuid), "aes-128-gcm", {}}}, 3, nullptr},
      {"vmess bad security", N{N::Vmess{std::string(kFactoryUuid), "rot13", {}}}, 3, ""},
      {"anytls", N{N::AnyTls{"pw", "sni.example", {}, {}, false}}, 4, nullptr},
      {"socks5", N{N::Socks5{}}, 5, nullptr},
      {"http", N{N::Http{}}, 6, nullptr},
      {"zephel", N{zephel("00AAff")}, 7, nullptr},
      {"zephel odd", N{zephel("abc")}, 7, "invalid Zephel PSK hex: Odd number of digits"},
      {"zephel char", N{zephel("a!")}, 7, "invalid Zephel PSK hex: Invalid character '!' at position 1"},
      {"coilpath", N{coilpath()}, 8, nullptr},
  };
  for (auto& c : cases) {
    auto r = OutboundClient::from_config("node-a", node(c.protocol));
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->value.index(), c.variant) << c.what;
    } else if (*c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    } else {
      EXPECT_FALSE(r) << c.what;  // the protocol's own parse text
    }
  }
}

TEST(OutboundFactory, ClientHoldsParsedSettings) {
  // A cipher name with padding and capitals is still accepted.
  auto ss = OutboundClient::from_config("node-a", node(N::Shadowsocks{"  AES-256-GCM ", "pw", {}}));
  ASSERT_TRUE(ss);
  const auto& s = std::get<OutboundClient::Shadowsocks>(ss->value);
  // The cipher is compared as its enum's integer value.
  EXPECT_EQ(static_cast<int>(s.settings.cipher), 3);
  EXPECT_EQ(s.settings.tag, "node-a");
  // Both spellings must resolve to the same cipher value.
  for (const char* name : {"chacha20-poly1305", "aead_chacha20_poly1305"}) {
    auto c = OutboundClient::from_config("n", node(N::Shadowsocks{name, "pw", {}}));
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(static_cast<int>(std::get<OutboundClient::Shadowsocks>(c->value).settings.cipher), 4) << name;
  }

  // The client stores a derived key, while the connector below keeps the plain password.
  auto trojan = OutboundClient::from_config("node-t", node(N{N::Trojan{"password", {}}}));
  ASSERT_TRUE(trojan);
  // SHA-224("password")
  EXPECT_EQ(std::get<OutboundClient::Trojan>(trojan->value).key,
            "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  auto connector = proxy_connector_from_node_config("node-t", node(N{N::Trojan{"password", {}}}));
  ASSERT_TRUE(connector);
  EXPECT_EQ(std::get<TrojanKind>(connector->kind()).password, "password");

  auto vless = OutboundClient::from_config("v", node(N{N::Vless{std::string(kFactoryUuid), "xtls-rprx-vision", "x", {}}}));
  ASSERT_TRUE(vless);
  const auto& v = std::get<OutboundClient::Vless>(vless->value);
  // The UUID text is parsed into 16 bytes.
  EXPECT_EQ(v.uuid[0], 0xb8);
  EXPECT_EQ(v.uuid[15], 0x11);
  EXPECT_EQ(v.flow, "xtls-rprx-vision");

  auto z = OutboundClient::from_config("z", node(N{zephel("00AAff", 7, "cdn")}));
  ASSERT_TRUE(z);
  const auto& zk = std::get<ZephelKind>(std::get<OutboundClient::Zephel>(z->value).connector.kind());
  // The PSK hex is decoded regardless of letter case. "00AAff" becomes three bytes.
  EXPECT_EQ(zk.psk, (Bytes{0x00, 0xAA, 0xFF}));
  EXPECT_EQ(zk.key_id, 7u);
  // The node's sni becomes the carrier authority.
  EXPECT_EQ(zk.carrier_authority, "cdn");

  auto cp = OutboundClient::from_config("c", node(N{coilpath()}));
  ASSERT_TRUE(cp);
  // The node's numeric server_port is stored in the map as decimal text.
  EXPECT_EQ(std::get<OutboundClient::CoilPath>(cp->value).metadata.at("coilpath_server_port"), "443");
}

// Unlike the client table, a bad VLESS UUID still yields a connector here. socks5, http and
// CoilPath are refused with their own texts.
TEST(OutboundFactory, ConnectorFromConfig) {
  struct Case {
    const char* what;
    NodeProtocolConfig protocol;
    const char* error;  // nullptr: a connector
  } cases[] = {
      {"vless bad uuid is the connector's concern", N{N::Vless{"not-a-uuid", {}, {}, {}}}, nullptr},
      {"vmess", N{N::Vmess{std::string(kFactoryUuid), "auto", {}}}, nullptr},
      {"anytls", N{N::AnyTls{"pw", {}, {}, {}, true}}, nullptr},
      {"ss bad cipher", N{N::Shadowsocks{"aes256gcm", "pw", {}}}, "unsupported shadowsocks cipher: aes256gcm"},
      {"socks5", N{N::Socks5{}}, "socks5 is a local outbound and cannot back the packet runtime"},
      {"http", N{N::Http{}}, "http is a local outbound and cannot back the packet runtime"},
      {"zephel odd", N{zephel("abc")}, "invalid Zephel PSK hex: Odd number of digits"},
      {"coilpath", N{coilpath()},
       "CoilPath uses local-proxy runtime factory; use coilpath_local_proxy_runtime_factory_from_node_config()"},
  };
  for (auto& c : cases) {
    auto r = proxy_connector_from_node_config("node-b", node(c.protocol));
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      // Every succeeding case uses the generic overload, so the connector reports node.example:443
      // and the name passed in.
      EXPECT_EQ(r->server(), "node.example");
      EXPECT_EQ(r->server_port(), 443);
      EXPECT_EQ(r->name(), "node-b");
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
}

TEST(OutboundFactory, CoilPathMetadata) {
  struct Case {
    const char* what;
    std::function<void(OutboundNodeConfig&, N::CoilPath&)> change;
    const char* error;  // nullptr: a map
  } cases[] = {
      {"valid", [](auto&, auto&) {}, nullptr},
      {"both sources", [](auto&, auto& c) { c.profile_path = "/p.json"; },
       "CoilPath requires exactly one of profile_path or profile_json"},
      {"no source", [](auto&, auto& c) { c.profile_json = "  "; }, "CoilPath requires profile_path or profile_json"},
      {"bad json", [](auto&, auto& c) { c.profile_json = "{}"; }, "invalid CoilPath profile_json: "},
      {"blank server", [](auto& n, auto&) { n.server_addr = " "; }, "CoilPath requires non-empty server_addr"},
      {"zero port", [](auto& n, auto&) { n.server_port = 0; }, "CoilPath requires non-zero server_port"},
      {"blank ca", [](auto&, auto& c) { c.ca_cert_path = "\t"; }, "CoilPath requires ca_cert_path"},
      {"blank meta", [](auto&, auto& c) { c.target_meta = ""; },
       "CoilPath encrypted_target_meta must be non-empty opaque bytes"},
      {"zero max", [](auto&, auto& c) { c.max_connections = 0; }, "CoilPath max_connections must be greater than zero"},
      {"listen syntax", [](auto&, auto& c) { c.local_listen_addr = "localhost:1080"; },
       "invalid CoilPath local_listen_addr: invalid socket address syntax"},
      {"listen not loopback", [](auto&, auto& c) { c.local_listen_addr = "0.0.0.0:1080"; },
       "invalid CoilPath local_listen_addr: CoilPath ingress must listen on a loopback address"},
  };
  for (auto& c : cases) {
    auto n = node(N{coilpath()});
    // Each case starts from a valid CoilPath node and breaks one field, either in the outer config
    // or in the CoilPath settings.
    c.change(n, std::get<N::CoilPath>(n.protocol.value));
    auto r = coilpath_runtime_metadata_from_node_config(n);
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      // Only the prefix is compared, because some messages, such as "bad json", continue with the
      // parser's own detail.
      EXPECT_EQ(r.error().substr(0, std::string_view(c.error).size()), c.error) << c.what << ": " << r.error();
    }
  }

  // A node of another protocol is refused with that protocol's name in the message.
  EXPECT_EQ(coilpath_runtime_metadata_from_node_config(node(N{N::Trojan{"p", {}}})).error(),
            "trojan is not an CoilPath node config");

  // A blank path beside a valid JSON: the JSON is the source (the map must
  // be readable back); values untrimmed; listen address and limit written.
  auto n = node(N{coilpath()});
  auto& cp = std::get<N::CoilPath>(n.protocol.value);
  cp.profile_path = "   ";
  cp.local_listen_addr = "[::1]:1080";
  cp.max_connections = 64;
  cp.target_meta = " meta ";
  // A profile_path of only spaces counts as absent here, so the JSON stays the single source.
  auto m = coilpath_runtime_metadata_from_node_config(n);
  ASSERT_TRUE(m) << m.error();
  CoilPathMetadata want{{"coilpath_ca_cert_path", "/etc/ca.pem"},
                        {"coilpath_profile_json", std::string(kProfile)},
                        {"coilpath_server_host", "node.example"},
                        {"coilpath_server_port", "443"},
                        {"coilpath_target_meta", " meta "},
                        {"coilpath_tcp_ingress_listen_addr", "[::1]:1080"},
                        {"coilpath_tcp_ingress_max_connections", "64"}};
  // Exact map equality, so no extra keys may appear.
  EXPECT_EQ(*m, want);

  // With the JSON removed, the path becomes the source. It is written untrimmed, and no JSON key
  // is written.
  cp.profile_json.reset();
  cp.profile_path = " /p.json";
  cp.local_listen_addr = "127.0.0.2:9";
  m = coilpath_runtime_metadata_from_node_config(n);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->at("coilpath_profile_path"), " /p.json");
  EXPECT_EQ(m->count("coilpath_profile_json"), 0u);
}

}  // namespace
}  // namespace quorb::connector
