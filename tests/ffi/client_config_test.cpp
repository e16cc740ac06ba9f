// The client configuration document, the node settings read from it and the
// connector built from it.
#include <gtest/gtest.h>

#include "ffi/client_config.h"
#include "ffi/client_connector.h"
#include "ffi/node_config.h"
#include "policy/rules_json.h"

namespace quorb::ffi {
namespace {

// Records a test failure carrying the parser's text when parsing fails, and returns a
// default-constructed config so the caller can go on checking.
ClientConfigJson parse_ok(std::string_view text) {
  auto c = parse_client_config(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  return c ? *c : ClientConfigJson{};
}

// Node head plus the given members.
std::string doc(std::string_view protocol, std::string_view more = "") {
  // The exact text matters to the column numbers below: doc("ss") is 74 characters, so in the
  // "trailing" row the x after a space sits at column 76.
  std::string s = R"({"tag":"n1","server_addr":"example.com","server_port":443,"protocol":")" + std::string(protocol) +
                  "\"";
  if (!more.empty()) s += "," + std::string(more);
  return s + "}";
}

TEST(ClientConfigDocument, MinimalDocumentTakesDefaults) {
  // Only the four head fields are given: proxy_mode defaults to "global", dns_servers to empty,
  // and every optional member stays unset.
  auto c = parse_ok(doc("trojan"));
  EXPECT_EQ(c.tag, "n1");
  EXPECT_EQ(c.server_port, 443);
  EXPECT_EQ(c.proxy_mode, "global");
  EXPECT_TRUE(c.dns_servers.empty());
  EXPECT_FALSE(c.password || c.transport || c.reality_public_key || c.enable_sni || c.zephel_key_id);
}

TEST(ClientConfigDocument, AliasesNullsAndArrayForm) {
  // realitySpiderX, publicKey and tlsAlpn are accepted aliases, and an explicit null leaves an
  // optional unset; since two aliases of one field clash as duplicates (see BadDocuments),
  // spider_x being accepted here shows it is not an alias and is ignored.
  auto c = parse_ok(doc("vless", R"("realitySpiderX":"/x","spider_x":"/skipped","publicKey":"k","tlsAlpn":"h2",)"
                                 R"("password":null,"transport":null,"dns_servers":["1.1.1.1"],"zephel_key_id":7)"));
  EXPECT_EQ(c.reality_spider_x, "/x");
  EXPECT_EQ(c.reality_public_key, "k");
  EXPECT_EQ(c.tls_alpn, "h2");
  EXPECT_FALSE(c.password);
  EXPECT_FALSE(c.transport);
  EXPECT_EQ(c.dns_servers, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(c.zephel_key_id, 7u);

  // The array form is read by position: tag, server_addr, server_port, protocol, cipher, password;
  // proxy_mode still takes its default.
  auto a = parse_ok(R"(["n2","10.0.0.1",8388,"ss","aes-128-gcm","pw"])");
  EXPECT_EQ(a.server_addr, "10.0.0.1");
  EXPECT_EQ(a.cipher, "aes-128-gcm");
  EXPECT_EQ(a.password, "pw");
  EXPECT_EQ(a.proxy_mode, "global");
}

struct BadDoc {
  const char* name;
  std::string text;
  std::string error;
};

TEST(ClientConfigDocument, BadDocuments) {
  // Columns point where the parser stopped: camelCase serverAddr is no alias, so the missing field
  // is reported at the closing brace, column 60; in port_too_large the number 65536 ends at column
  // 48.
  const BadDoc rows[] = {
      {"camel_case_address", R"({"tag":"t","serverAddr":"h","server_port":1,"protocol":"ss"})",
       "missing field `server_addr` at line 1 column 60"},
      {"duplicate_alias", doc("vless", R"("public_key":"a","reality_public_key":"b")"),
       "duplicate field `reality_public_key` at line 1 column 114"},
      {"port_too_large", R"({"tag":"t","server_addr":"h","server_port":65536,"protocol":"ss"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 48"},
      {"negative_key_id", doc("zephel", R"("zephel_key_id":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 96"},
      {"tag_number", R"({"tag":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {"null_proxy_mode", doc("ss", R"("proxy_mode":null)"),
       "invalid type: null, expected a string at line 1 column 91"},
      {"null_dns_servers", doc("ss", R"("dns_servers":null)"),
       "invalid type: null, expected a sequence at line 1 column 92"},
      {"trailing", doc("ss") + " x", "trailing characters at line 1 column 76"},
      {"short_array", R"(["t","h"])", "invalid length 2, expected struct ClientConfigJson with 52 elements at line 1 column 9"},
      {"not_object", "true", "invalid type: boolean `true`, expected struct ClientConfigJson at line 1 column 4"},
  };
  for (const auto& row : rows) {
    // Names the row in any failure; ASSERT_FALSE ends the row before error() is read on an
    // unexpected success.
    SCOPED_TRACE(row.name);
    auto c = parse_client_config(row.text);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), row.error);
  }
  // The outer object plus nested arrays, with the failure at column 140, the 127th '[' after the
  // 13-character prefix, so nesting is refused well before the 200th level.
  std::string deep = R"({"transport":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto d = parse_client_config(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "recursion limit exceeded at line 1 column 140");
}

TEST(ClientConfigDocument, Lookups) {
  auto o = json::Value::parse(R"({"transport":"  ","network":"ws","tls_enabled":"yes","tlsEnabled":true})");
  // The first alias present decides: "transport" holds only blanks, so the result is nullopt
  // rather than falling through to "network"; an absent alias such as "missing" is skipped.
  EXPECT_EQ(json_alias_str(o, {"transport", "network", "type"}), std::nullopt);
  EXPECT_EQ(json_alias_str(o, {"missing", "network"}), "ws");
  // With tls_enabled holding the string "yes" and tlsEnabled true, the lookup yields true.
  EXPECT_EQ(json_alias_bool(o, {"tls_enabled", "tlsEnabled"}), true);

  // Matching is exact and case-sensitive: "Rule" and " direct" are not recognised and fall back to
  // Global.
  EXPECT_EQ(parse_proxy_mode("Rule"), policy::ProxyMode::Global);
  EXPECT_EQ(parse_proxy_mode("rule"), policy::ProxyMode::Rule);
  EXPECT_EQ(parse_proxy_mode("bypass_cn"), policy::ProxyMode::BypassCn);
  EXPECT_EQ(parse_proxy_mode(" direct"), policy::ProxyMode::Global);
  // Surrounding blanks and letter case are ignored for reject; any other text, including "block",
  // and an absent value give direct.
  EXPECT_EQ(default_action_of(std::string(" REJECT ")), policy::RuleAction::reject());
  EXPECT_EQ(default_action_of(std::string("block")), policy::RuleAction::direct());
  EXPECT_EQ(default_action_of(std::nullopt), policy::RuleAction::direct());
}

TEST(ClientConfigDocument, RuleSetConversion) {
  // Blank text gives an empty list rather than an error; one object becomes one set, and an array
  // keeps every entry even when ids repeat.
  EXPECT_TRUE(rule_sets_of(std::string("   "))->empty());
  auto one = rule_sets_of(std::string(R"({"id":"a","rules":[]})"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto two = rule_sets_of(std::string(R"([{"id":"a","rules":[]},{"id":"a","rules":[]}])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto bad = rule_sets_of(std::string("nope"));
  ASSERT_FALSE(bad);
  // The error wraps RuleSet::from_json's own text after the "invalid rule_sets_json: " prefix.
  EXPECT_EQ(bad.error(), "invalid rule_sets_json: " + policy::RuleSet::from_json("nope").error().to_string());
}

// build_transport_config yields an error for bad input and an empty optional when no transport is
// needed; this helper demands both success and a value.
TrojanTransportConfig transport_of(const std::string& text) {
  auto t = build_transport_config(parse_ok(text));
  EXPECT_TRUE(t) << (t ? "" : t.error());
  EXPECT_TRUE(t && *t);
  return t && *t ? **t : TrojanTransportConfig{};
}

TEST(NodeSettings, TransportSettings) {
  // host and path alone make no transport for trojan, so the result is success with no value.
  auto none = build_transport_config(parse_ok(doc("trojan", R"("password":"p","host":"h","path":"/p")")));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // sni alone gives a Tcp transport without turning TLS on; security "TLS" turns it on regardless
  // of case, and "none" leaves it off.
  auto sni = transport_of(doc("trojan", R"("sni":"s.example")"));
  EXPECT_EQ(sni.transport, transport::TransportKind::Tcp);
  EXPECT_EQ(sni.tls_sni, "s.example");
  EXPECT_FALSE(sni.tls_enabled);

  EXPECT_TRUE(transport_of(doc("trojan", R"("security":"TLS")")).tls_enabled);
  EXPECT_FALSE(transport_of(doc("trojan", R"("security":"none")")).tls_enabled);

  // The string "ws" picks WebSocket and takes host and path from the top level.
  auto ws = transport_of(doc("vmess", R"("transport":"ws","host":"w.example","path":"/ws")"));
  EXPECT_EQ(ws.transport, transport::TransportKind::WebSocket);
  EXPECT_EQ(ws.ws_host, "w.example");
  EXPECT_EQ(ws.ws_path, "/ws");

  // In object form, network names the kind, a Host header supplies ws_host, and security inside
  // the object turns TLS on.
  auto headers = transport_of(doc("vmess", R"("transport":{"network":"ws","headers":{"Host":"hdr"},"security":"tls"})"));
  EXPECT_EQ(headers.ws_host, "hdr");
  EXPECT_TRUE(headers.tls_enabled);

  // enable_sni false sets disable_sni, but an explicit disable_sni false wins over it.
  EXPECT_TRUE(transport_of(doc("vless", R"("enable_sni":false)")).disable_sni);
  EXPECT_FALSE(transport_of(doc("vless", R"("enable_sni":false,"disable_sni":false)")).disable_sni);

  // A top-level public key builds a REALITY block on Tcp with keyshare x25519, fingerprint chrome,
  // spider_x "/" and the sni as server name, while TLS stays off.
  auto reality = transport_of(doc("vless", R"("reality_public_key":"pk","sni":"r.example")"));
  ASSERT_TRUE(reality.reality);
  EXPECT_EQ(reality.transport, transport::TransportKind::Tcp);
  EXPECT_EQ(reality.reality->keyshare, "x25519");
  EXPECT_EQ(reality.reality->fingerprint, "chrome");
  EXPECT_EQ(reality.reality->spider_x, "/");
  EXPECT_EQ(reality.reality->server_name, "r.example");
  EXPECT_EQ(reality.reality->public_key, "pk");
  EXPECT_FALSE(reality.tls_enabled);

  // REALITY members inside the transport object use camelCase names, and the top-level fingerprint
  // still fills in.
  auto inner = transport_of(doc("vless", R"("transport":{"reality":{"publicKey":"k2","serverName":"in"}},"fingerprint":"firefox")"));
  ASSERT_TRUE(inner.reality);
  EXPECT_EQ(inner.reality->server_name, "in");
  EXPECT_EQ(inner.reality->public_key, "k2");
  EXPECT_EQ(inner.reality->fingerprint, "firefox");

  // A positional REALITY block needs no member: the rest take the record's defaults.
  auto positional = transport_of(doc("vless", R"("transport":{"reality":["s"]})"));
  ASSERT_TRUE(positional.reality);
  EXPECT_EQ(positional.reality->server_name, "s");
  // The record's own default keyshare is "auto", unlike the x25519 chosen when the block is built
  // from top-level members.
  EXPECT_EQ(positional.reality->keyshare, "auto");
  EXPECT_EQ(positional.reality->spider_x, "/");
}

TEST(NodeSettings, ProtocolStepFailures) {
  // Protocol names are case-sensitive ("Trojan" fails), a blank uuid counts as missing, and
  // transport errors carry the prefix twice because both layers add it.
  const std::pair<std::string, std::string> rows[] = {
      {doc("Trojan"), "unsupported protocol: Trojan"},
      {doc("coilpath"), "unsupported protocol: coilpath"},
      {doc("trojan"), "password is required for trojan"},
      {doc("ss"), "password is required for shadowsocks"},
      {doc("vless", R"("uuid":"   ")"), "uuid is required for vless"},
      {doc("vmess"), "uuid is required for vmess"},
      {doc("anytls"), "password is required for anytls"},
      {doc("zephel"), "zephel_psk is required for zephel"},
      {doc("trojan", R"("password":"p","transport":true)"),
       "invalid transport config: invalid transport config: expected object or string, got true"},
      {doc("trojan", R"("password":"p","transport":{"reality":"x"})"),
       "invalid transport config: invalid reality config: invalid type: string \"x\", expected struct "
       "TrojanRealityConfig"},
      {doc("vless", R"("uuid":"u","transport":"carrier-pigeon")"),
       "invalid transport config: unsupported trojan transport kind 'carrier-pigeon'"},
  };
  for (const auto& [text, error] : rows) {
    SCOPED_TRACE(text);
    auto n = build_node_protocol_config(parse_ok(text));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), error);
  }
}

TEST(NodeSettings, ProtocolStepValues) {
  // An empty password passes this step, while the blank uuid in ProtocolStepFailures does not.
  auto t = build_node_protocol_config(parse_ok(doc("trojan", R"("password":"")")));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->protocol_name(), "trojan");
  EXPECT_FALSE(std::get<NodeProtocolConfig::Trojan>(t->value).transport);

  // The uuid is trimmed, and a blank cipher falls back to security "auto".
  auto vm = build_node_protocol_config(parse_ok(doc("vmess", R"("uuid":" u ","cipher":"  ")")));
  ASSERT_TRUE(vm);
  EXPECT_EQ(std::get<NodeProtocolConfig::Vmess>(vm->value).uuid, "u");
  EXPECT_EQ(std::get<NodeProtocolConfig::Vmess>(vm->value).security, "auto");

  auto ss = build_node_protocol_config(parse_ok(doc("ss", R"("password":"p")")));
  ASSERT_TRUE(ss);
  // Shadowsocks defaults to chacha20-ietf-poly1305, zephel to carrier h2, and socks5 needs no
  // credentials at this step.
  EXPECT_EQ(std::get<NodeProtocolConfig::Shadowsocks>(ss->value).cipher, "chacha20-ietf-poly1305");

  auto z = build_node_protocol_config(parse_ok(doc("zephel", R"("zephel_psk":"00ff")")));
  ASSERT_TRUE(z);
  EXPECT_EQ(std::get<NodeProtocolConfig::Zephel>(z->value).carrier, "h2");

  auto s5 = build_node_protocol_config(parse_ok(doc("socks5")));
  ASSERT_TRUE(s5);
  EXPECT_EQ(s5->protocol_name(), "socks5");
}

TEST(ClientConnector, Failures) {
  // The connector step words its errors differently from the node step ("password required"),
  // refuses socks5 and http outright, and wants the psk as even-length hex without blanks; the
  // reported position is zero-based, so the space in "abc " is at 3.
  const std::pair<std::string, std::string> rows[] = {
      {doc("socks5"), "protocol socks5 does not support proxy connector"},
      {doc("http"), "protocol http does not support proxy connector"},
      {doc("ss", R"("password":"p","cipher":"aes128-gcm")"), "unsupported shadowsocks cipher 'aes128-gcm'"},
      {doc("ss"), "password required for shadowsocks"},
      {doc("trojan"), "password required for trojan"},
      {doc("vless", R"("uuid":"  ")"), "uuid required for vless"},
      {doc("vmess"), "uuid required for vmess"},
      {doc("anytls"), "password required for anytls"},
      {doc("zephel"), "zephel_psk required for zephel"},
      {doc("zephel", R"("zephel_psk":"abc")"), "zephel_psk is not valid hex: Odd number of digits"},
      {doc("zephel", R"("zephel_psk":"abc ")"), "zephel_psk is not valid hex: Invalid character ' ' at position 3"},
      {doc("trojan", R"("password":"p","transport":7)"),
       "invalid transport: invalid transport config: expected object or string, got 7"},
  };
  for (const auto& [text, error] : rows) {
    SCOPED_TRACE(text);
    auto c = build_protocol_config(parse_ok(text));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), error);
  }
}

TEST(ClientConnector, Kinds) {
  using protocol::shadowsocks::ShadowsocksCipher;
  // The cipher is trimmed and matched regardless of case, and an empty password is accepted; name,
  // server and port come from tag, server_addr and server_port.
  auto upper = build_protocol_config(parse_ok(doc("ss", R"("password":"","cipher":" AES-128-GCM ")")));
  ASSERT_TRUE(upper);
  EXPECT_EQ(std::get<connector::ShadowsocksKind>(upper->kind()).settings.cipher, ShadowsocksCipher::Aes128Gcm);
  EXPECT_EQ(upper->name(), "n1");
  EXPECT_EQ(upper->server(), "example.com");
  EXPECT_EQ(upper->server_port(), 443);
  auto dflt = build_protocol_config(parse_ok(doc("ss", R"("password":"p")")));
  ASSERT_TRUE(dflt);
  EXPECT_EQ(std::get<connector::ShadowsocksKind>(dflt->kind()).settings.cipher,
            ShadowsocksCipher::Chacha20IetfPoly1305);

  // "00Ff" decodes to the bytes 00 ff with mixed case allowed, while the server psk is only
  // trimmed and kept as text.
  auto z = build_protocol_config(parse_ok(doc("zephel", R"("zephel_psk":"00Ff","zephel_server_psk":" srv ")")));
  ASSERT_TRUE(z);
  const auto& zk = std::get<connector::ZephelKind>(z->kind());
  EXPECT_EQ(zk.psk, (Bytes{0x00, 0xff}));
  EXPECT_EQ(zk.server_psk, "srv");

  auto vm = build_protocol_config(parse_ok(doc("vmess", R"("uuid":"u")")));
  ASSERT_TRUE(vm);
  EXPECT_EQ(std::get<connector::VmessKind>(vm->kind()).security, "auto");
}

}  // namespace
}  // namespace quorb::ffi
