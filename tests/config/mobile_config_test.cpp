/*
 * Tests the mobile configuration reader end to end. It covers key folding with to_snake_case, and
 * the rewrite that moves aliases and runtime_detail values onto canonical node members. It also
 * covers the parser's error texts for malformed JSON and for the positional array form, and
 * validation codes, messages and details. Helpers wrap node objects in a global-mode android
 * document, return either a parsed config or the error message, and dump nodes through
 * node_list_to_value. This lets differently spelled inputs be compared as text. The last tests
 * check that warnings follow node order, and they fix several rows of the protocol capability
 * table.
 */
#include "config/mobile_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/validate.h"
#include "doc_test_util.h"

namespace quorb::config {
namespace {

using testing::parse;

// A REALITY public key that validation accepts (the rk row passes), whereas the shorter AAECAw
// below is rejected for decoding to 4 bytes.
constexpr std::string_view kPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A document around one node object (or several, comma-separated).
std::string with_nodes(std::string_view nodes, std::string_view extra = "") {
  // extra is placed right after the nodes array, so it must start with a comma.
  return std::string(R"({"schema_version":1,"platform":"android","proxy_mode":"global","nodes":[)") +
         std::string(nodes) + "]" + std::string(extra) + "}";
}

// On failure it records the document and message and returns an empty config, so later
// expectations still have an object to read.
ParsedMobileConfig parsed_ok(const std::string& doc) {
  auto r = parse_mobile_config(doc);
  EXPECT_TRUE(r) << doc << "\n-> " << (r ? "" : r.error().message);
  return r ? std::move(*r) : ParsedMobileConfig{};
}

// Returns "ok" or the bare error message, so table rows can compare texts directly.
std::string parse_message(const std::string& doc) {
  auto r = parse_mobile_config(doc);
  return r ? "ok" : r.error().message;
}

// Dumps only the nodes, so documents that differ in other sections can still compare equal.
std::string node_value(const ParsedMobileConfig& p) { return json::dump(node_list_to_value(p.config.nodes)); }

TEST(SnakeCase, Folding) {
  // The table pins behavior no single rule covers. iOS and macOS fold to ios and macos without an
  // underscore, and I.O.S and Mac-O-S lose their separators. AnyTLS, BypassCN and a1B split before
  // the capital, and ABC stays whole. Runs of spaces or hyphens become one underscore and vanish
  // at the ends, a non-ASCII letter passes through, and text of only separators folds to empty.
  const std::pair<const char*, const char*> cases[] = {
      {"BypassCN", "bypass_cn"}, {"bypass-lan", "bypass_lan"}, {"Rule ", "rule"},    {"I.O.S", "ios"},
      {"Bypass LAN", "bypass_lan"}, {"AnyTLS", "any_tls"},    {"iOS", "ios"},       {"macOS", "macos"},
      {"Mac-O-S", "macos"},      {"--a  b--", "a_b"},          {"ABC", "abc"},       {"a1B", "a1_b"},
      {"x_Y", "x_y"},            {"é-B", "é_b"},               {"", ""},             {" . ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_snake_case(in), out) << in;
}

TEST(ParseRewrite, CanonicalizeAndLift) {
  // Null values do not count. The first non-null spelling, serverAddr b, lands under server_addr,
  // every other spelling is removed, and unrelated members stay.
  json::Value o = parse(R"({"server_addr":null,"server":null,"serverAddr":"b","x":1})");
  canonicalize_key(o, "server_addr", {"server", "serverAddr"});
  EXPECT_EQ(json::dump(o), R"({"server_addr":"b","x":1})");
  // An existing non-null canonical value wins over an alias, and the alias is still removed.
  o = parse(R"({"server_addr":"a","server":"b"})");
  canonicalize_key(o, "server_addr", {"server", "serverAddr"});
  EXPECT_EQ(json::dump(o), R"({"server_addr":"a"})");

  json::Value node = parse(R"({"password":null})");
  // Fills the node's null member from the first non-null listed key in runtime_detail, here
  // password after the null pw.
  lift_from_runtime_detail(node, parse(R"({"pw":null,"password":"p"})"), "password", {"pw", "password"});
  EXPECT_EQ(json::dump(node), R"({"password":"p"})");
}

TEST(ParseRewrite, SpellingsReadAlike) {
  // Every spelling below must dump to the same node text as this canonical one.
  const std::string canonical = node_value(
      parsed_ok(with_nodes(R"({"tag":"a","server_addr":"h","server_port":443,"protocol":"trojan","password":"p"})")));
  // Covers name, server, port and type aliases, protocol case and padding folded away, and
  // camelCase members. Also covered: a null server_addr replaced by server, and a password taken
  // from either runtime_detail or runtimeDetail.
  const char* spellings[] = {
      R"({"name":"a","server":"h","port":443,"type":"Trojan","password":"p"})",
      R"({"name":"a","serverAddr":"h","serverPort":443,"protocol":"TROJAN","runtime_detail":{"password":"p"}})",
      R"({"tag":"a","server_addr":null,"server":"h","server_port":443,"protocol":" trojan ","runtimeDetail":{"password":"p"}})",
  };
  for (const char* s : spellings) EXPECT_EQ(node_value(parsed_ok(with_nodes(s))), canonical) << s;
}

TEST(ParseRewrite, Table) {
  struct Case {
    const char* node;
    const char* member;
    const char* expected;  // the written member
  };
  // Each row rewrites and reads one node, then checks a single written member. A repeated
  // canonical key keeps h and drops serverAddr. Shadowsocks takes cipher from the method, and a
  // node's own password beats runtime_detail. For VMESS, the security value, not cipher, becomes
  // cipher, and id becomes uuid. allowInsecure is lifted from runtimeDetail, but with
  // runtime_detail null the host is not taken from runtimeDetail. Zephel takes psk as zephel_psk.
  const Case cases[] = {
      {R"({"tag":"a","server_addr":"h","server_addr":"h","serverAddr":"x","server_port":1,"protocol":"socks5"})",
       "server_addr", R"("h")"},
      {R"({"tag":"a","server":"h","port":1,"type":"Shadowsocks","runtime_detail":{"method":"m","password":"p"}})",
       "cipher", R"("m")"},
      {R"({"tag":"a","server":"h","port":1,"type":"trojan","password":"own","runtime_detail":{"password":"p"}})",
       "password", R"("own")"},
      {R"({"tag":"a","server":"h","port":1,"type":"VMESS","runtime_detail":{"id":"u","security":"s","cipher":"c"}})",
       "cipher", R"("s")"},
      {R"({"tag":"a","server":"h","port":1,"type":"VMESS","runtime_detail":{"id":"u","security":"s","cipher":"c"}})",
       "uuid", R"("u")"},
      // The lift runs before the camelCase spellings are moved, so it wins.
      {R"({"tag":"a","server":"h","port":1,"type":"socks5","tlsServerName":"own","runtime_detail":{"sni":"rd"}})",
       "tls_server_name", R"("rd")"},
      {R"({"tag":"a","server":"h","port":1,"type":"socks5","runtimeDetail":{"allowInsecure":true,"serverName":"s"}})",
       "allow_insecure", "true"},
      {R"({"tag":"a","server":"h","port":1,"type":"socks5","runtime_detail":null,"runtimeDetail":{"host":"x"}})",
       "host", "null"},
      {R"({"tag":"a","server":"h","port":1,"type":"zephel","runtime_detail":{"psk":"AB","password":"00"}})",
       "zephel_psk", R"("AB")"},
      {R"({"tag":"a","server":"h","port":1,"type":"socks5","publicKey":"k","realityKeyShare":"ks","paddingScheme":"p"})",
       "reality_keyshare", R"("ks")"},
      {R"({"tag":"a","server":"h","port":1,"type":"socks5","transport":{"security":"TLS"}})", "security",
       R"("tls")"},
      {R"({"tag":"a","server":"h","port":1,"type":"socks5","transport":{"security":"TLS"}})", "transport",
       R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,"reality":null,)"
       R"("tls_alpn":null,"tls_enabled":true,"tls_fingerprint":null,"tls_sni":null,"transport":"tcp",)"
       R"("ws_host":null,"ws_path":null})"},
      {R"({"tag":"a","server":"h","port":1,"type":"socks5","security":"none","transport":{"security":"tls"}})",
       "security", R"("none")"},
      {R"({"tag":"a","server":"h","port":1,"type":"socks5","transport":{"network":"ws","headers":{"Host":"w"},"tls_ca_cert_path":"/c"}})",
       "transport",
       R"({"allow_insecure":false,"ca_cert_path":"/c","disable_sni":false,"grpc_service_name":null,"reality":null,)"
       R"("tls_alpn":null,"tls_enabled":false,"tls_fingerprint":null,"tls_sni":null,"transport":"ws",)"
       R"("ws_host":"w","ws_path":null})"},
      {R"({"tag":"a","server":"h","port":1,"type":"socks5","transport":{"headers":{"host":"l"},"tlsAlpn":"h2","realitySettings":null,"reality_settings":{"password":"P","serverName":"s"}}})",
       "transport",
       R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,)"
       R"("reality":{"fingerprint":"chrome","keyshare":"auto","public_key":"P","server_name":"s","short_id":"",)"
       R"("spider_x":null},"tls_alpn":"h2","tls_enabled":false,"tls_fingerprint":null,"tls_sni":null,)"
       R"("transport":"tcp","ws_host":"l","ws_path":null})"},
  };
  // In the later rows, transport.security TLS is lowercased, moved to node security and sets
  // tls_enabled, but a node's own security none is kept. A Host or host header becomes ws_host,
  // and tls_ca_cert_path becomes ca_cert_path. A null realitySettings does not hide
  // reality_settings, whose password becomes public_key, with the chrome and auto defaults filled
  // in.
  for (const Case& c : cases) {
    // REALITY and zephel rows fail validation later; read the rewritten tree instead.
    json::Value doc = parse(with_nodes(c.node));
    rewrite_mobile_config(doc);
    auto config = json::from_value<QuorbMobileConfigInput>(doc);
    ASSERT_TRUE(config) << c.node << ": " << config.error().to_string();
    // Reads member c.member of the first node in the dumped list.
    EXPECT_EQ(json::dump(node_list_to_value(config->nodes)[0][c.member]), c.expected) << c.node;
  }

  // Transport security "reality" gives TLS off and node security "reality".
  json::Value doc = parse(with_nodes(R"({"tag":"a","server":"h","port":1,"type":"vless","transport":{"security":" Reality "}})"));
  rewrite_mobile_config(doc);
  EXPECT_EQ(doc["nodes"][0]["security"], "reality");
  EXPECT_EQ(doc["nodes"][0]["transport"]["tls_enabled"], false);
  // security is removed from transport after being moved to the node, so it is not read twice.
  EXPECT_FALSE(doc["nodes"][0]["transport"].contains("security"));

  // Sections: folded values.
  const auto p = parsed_ok(with_nodes(R"({"tag":"a","server":"h","port":1,"type":"socks5"})",
                                      R"(,"route":{"default_action":"Reject"})"));
  // Section values are folded as well, so Reject reads as the Reject route action.
  EXPECT_EQ(p.config.route.default_action, QuorbRouteAction::Reject);
  // with_nodes("{}") gives an empty node object. Only the rewrite runs here, so the missing node
  // members never reach the typed read or validation.
  auto modes = parse(with_nodes("{}"));
  modes["proxy_mode"] = "BypassLan";
  modes["platform"] = "macOS";
  rewrite_mobile_config(modes);
  EXPECT_EQ(modes["proxy_mode"], "bypass_lan");
  EXPECT_EQ(modes["platform"], "macos");
}

TEST(Parse, ErrorTexts) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // JSON syntax and typed-read failures carry the invalid mobile config json prefix. Validation
  // failures, such as an empty node list or an unsupported protocol, carry none. Unknown enum
  // values are reported after folding, so Any Thing appears as any_thing. A string port is refused
  // rather than converted to a number.
  const Case cases[] = {
      {"{", "invalid mobile config json: EOF while parsing an object at line 1 column 1"},
      {"{}\n x", "invalid mobile config json: trailing characters at line 2 column 2"},
      {"{}", "invalid mobile config json: missing field `schema_version`"},
      {R"({"schema_version":1,"platform":"android","proxy_mode":"global"})", "at least one outbound node is required"},
      {R"({"schema_version":1,"platform":"Any Thing","proxy_mode":"global"})",
       "invalid mobile config json: unknown variant `any_thing`, expected one of `android`, `ios`, `macos`, "
       "`windows`, `linux`, `unknown`"},
      {with_nodes("1"), "invalid mobile config json: invalid type: integer `1`, expected struct QuorbMobileNodeConfig"},
      {with_nodes(R"({"tag":"a","server":"h","port":"443","type":"trojan"})"),
       "invalid mobile config json: invalid type: string \"443\", expected u16"},
      {with_nodes(R"({"tag":"a","server":"h","port":1,"type":"AnyTLS","password":"p"})"),
       "unsupported protocol 'any_tls'"},
      // The array form is read without folding or rewriting.
      {R"([1,"android","Global"])",
       "invalid mobile config json: unknown variant `Global`, expected one of `global`, `direct`, `rule`, "
       "`bypass_lan`, `bypass_cn`"},
      {R"([1,"android","global",[]])",
       "invalid mobile config json: invalid length 4, expected struct QuorbMobileConfigInput with 13 elements"},
      {R"([1,"android","global",[{"name":"a","server":"h","port":1,"type":"Socks5"}],null])",
       "unsupported protocol 'Socks5'"},
      {std::string(200, '[') + std::string(200, ']'),
       "invalid mobile config json: recursion limit exceeded at line 1 column 128"},
  };
  // The last row nests two hundred arrays, and the reader gives up at the 128th opening bracket
  // rather than recursing further.
  for (const Case& c : cases) EXPECT_EQ(parse_message(c.doc), c.message) << c.doc;

  auto r = parse_mobile_config("{}");
  ASSERT_FALSE(r);
  // Parse failures use code config.invalid_json, source mobile.parse and no details, unlike the
  // validation failures below.
  EXPECT_EQ(r.error().code, "config.invalid_json");
  EXPECT_EQ(r.error().source, "mobile.parse");
  EXPECT_TRUE(r.error().details.empty());
  // A five-element array whose fifth member is null reads successfully, and that null leaves
  // selected_outbound unset.
  EXPECT_TRUE(parsed_ok(R"([1,"android","global",[{"tag":"a","server_addr":"h","server_port":1,"protocol":"http"}],null])")
                  .config.selected_outbound == std::nullopt);
}

// One validation row: the expected code, message and details map. For code ok, only success is
// checked.
struct ValidationCase {
  std::string doc;
  std::string code;     // "ok" for a pass
  std::string message;
  std::map<std::string, std::string> details;
};

// A node at h.example:443 with tag n by default. extra begins with a comma and goes inside the
// object.
std::string node(std::string_view protocol, std::string_view extra = "", std::string_view tag = "n") {
  return fmt::format(R"({{"tag":"{}","server_addr":"h.example","server_port":443,"protocol":"{}"{}}})", tag,
                     protocol, extra);
}

TEST(Validation, OrderCodesAndDetails) {
  using D = std::map<std::string, std::string>;
  // Adds the accepted REALITY public key as a node member.
  const std::string rk = fmt::format(R"(,"reality_public_key":"{}")", kPublicKey);
  // The schema version is checked before the node list, so version 2 with no nodes reports the
  // version while 0 passes it. Tags are trimmed for the empty check, but a and " a" still count as
  // different for duplicates. An empty server_addr is reported before a zero port, and for
  // shadowsocks cipher is reported before password.
  const ValidationCase cases[] = {
      {R"({"schema_version":2,"platform":"android","proxy_mode":"global"})", "config.future_schema_version",
       "config schema version 2 is newer than supported version 1", {}},
      {with_nodes(node("socks5")), "ok", "", {}},
      {R"({"schema_version":0,"platform":"android","proxy_mode":"global","nodes":[]})", "config.missing_field",
       "at least one outbound node is required", D{{"field", "nodes"}}},
      {with_nodes(node("socks5", "", " ") + "," + node("socks5")), "config.missing_field",
       "node tag must not be empty", D{{"field", "nodes[].tag"}}},
      {with_nodes(node("socks5", "", "a") + "," + node("socks5", "", " a")), "ok", "", {}},
      {with_nodes(node("socks5", "", "a") + "," + node("http", "", "a")), "config.duplicate_tag",
       "duplicate node tag 'a'", {}},
      {with_nodes(R"({"tag":"n","server_addr":" ","server_port":0,"protocol":"x"})"), "config.missing_field",
       "node 'n' server_addr must not be empty", D{{"field", "nodes[].server_addr"}}},
      {with_nodes(R"({"tag":"n","server_addr":"h","server_port":0,"protocol":"x"})"), "config.invalid_value",
       "node 'n' server_port must not be zero", D{{"field", "nodes[].server_port"}}},
      {with_nodes(node("shadowsocks")), "config.missing_field", "node 'n' requires field 'cipher'",
       D{{"field", "cipher"}, {"node", "n"}}},
      {with_nodes(node("shadowsocks", R"(,"cipher":"c","password":"  ")")), "config.missing_field",
       "node 'n' requires field 'password'", D{{"field", "password"}, {"node", "n"}}},
      {with_nodes(node("anytls")), "config.missing_field", "node 'n' requires field 'password'",
       D{{"field", "password"}, {"node", "n"}}},
      {with_nodes(node("zephel", R"(,"zephel_psk":"aB0f")")), "ok", "", {}},
      {with_nodes(node("zephel", R"(,"zephel_psk":"abc")")), "config.invalid_value",
       "node 'n' field 'zephel_psk' must be even-length hex", D{{"field", "zephel_psk"}, {"node", "n"}}},
      {with_nodes(node("zephel", R"(,"zephel_psk":"0g")")), "config.invalid_value",
       "node 'n' field 'zephel_psk' must be even-length hex", D{{"field", "zephel_psk"}, {"node", "n"}}},
      {with_nodes(node("zephel", R"(,"zephel_psk":" ab ")")), "config.invalid_value",
       "node 'n' field 'zephel_psk' must be even-length hex", D{{"field", "zephel_psk"}, {"node", "n"}}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_path":"/p","coilpath_profile_json":"{}")")),
       "config.invalid_value", "node 'n' must set only one of coilpath_profile_path or coilpath_profile_json",
       D{{"field", "nodes[].coilpath_profile_json"}, {"node", "n"}}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_path":" ")")), "config.missing_field",
       "node 'n' requires coilpath_profile_path or coilpath_profile_json",
       D{{"field", "nodes[].coilpath_profile_path"}, {"node", "n"}}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_json":" [1] ")")), "config.invalid_value",
       "node 'n' coilpath_profile_json is invalid: MalformedFrame: profile json decoding failed",
       D{{"field", "nodes[].coilpath_profile_json"}, {"node", "n"}}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_json":"{\"version\":1,\"carrier\":{\"carrier_type\":\"h2\",)"
                                   R"(\"path\":\"/p\",\"content_type\":\"application/grpc\",\"alpn\":[\"h2\"],)"
                                   R"(\"sni\":{\"mode\":\"fixed\",\"server_name\":\"a.test\"},\"spki_pins\":[],\"padding\":{}}}")")),
       "config.missing_field", "node 'n' requires field 'ca_cert_path'", D{{"field", "ca_cert_path"}, {"node", "n"}}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_path":"/none")")), "config.missing_field",
       "node 'n' requires field 'ca_cert_path'", D{{"field", "ca_cert_path"}, {"node", "n"}}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_path":"/none","ca_cert_path":"/ca")")),
       "config.missing_field", "node 'n' requires field 'coilpath_target_meta'",
       D{{"field", "coilpath_target_meta"}, {"node", "n"}}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_path":"/none","ca_cert_path":"/ca","coilpath_target_meta":"m",)"
                                   R"("coilpath_local_listen_addr":"127.0.0.1:1080","coilpath_max_connections":2)")),
       "ok", "", {}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_path":"/none","ca_cert_path":"/ca","coilpath_target_meta":"m",)"
                                   R"("coilpath_local_listen_addr":"[::1]:1080")")),
       "ok", "", {}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_path":"/p","ca_cert_path":"/ca","coilpath_target_meta":"m",)"
                                   R"("coilpath_local_listen_addr":"")")),
       "config.invalid_value", "node 'n' coilpath_local_listen_addr is invalid: invalid socket address syntax",
       D{{"field", "nodes[].coilpath_local_listen_addr"}, {"node", "n"}}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_path":"/p","ca_cert_path":"/ca","coilpath_target_meta":"m",)"
                                   R"("coilpath_local_listen_addr":"0.0.0.0:1080")")),
       "config.invalid_value",
       "node 'n' coilpath_local_listen_addr is invalid: CoilPath ingress must listen on a loopback address",
       D{{"field", "nodes[].coilpath_local_listen_addr"}, {"node", "n"}}},
      {with_nodes(node("coilpath", R"(,"coilpath_profile_path":"/p","ca_cert_path":"/ca","coilpath_target_meta":"m",)"
                                   R"("coilpath_max_connections":0)")),
       "config.invalid_value", "node 'n' coilpath_max_connections must be greater than zero",
       D{{"field", "nodes[].coilpath_max_connections"}, {"node", "n"}}},
      {with_nodes(node("vmess", R"(,"uuid":" ")")), "config.missing_field", "node 'n' (vmess) requires a non-empty 'uuid'",
       D{{"field", "nodes[].uuid"}, {"node", "n"}}},
      {with_nodes(node("vless")), "config.missing_field", "node 'n' (vless) requires a non-empty 'uuid'",
       D{{"field", "nodes[].uuid"}, {"node", "n"}}},
      {with_nodes(node("hysteria_2")), "config.unsupported_protocol", "unsupported protocol 'hysteria_2'",
       D{{"node", "n"}}},
      {with_nodes(node("vmess", R"(,"uuid":"u","security":"reality")")), "config.unsupported_feature",
       "node 'n' protocol 'vmess' does not support REALITY transport", D{{"field", "nodes[].security"}, {"node", "n"}}},
      {with_nodes(node("vless", R"(,"uuid":"u","realityServerPort":0,"reality_short_id":"ab")")), "config.invalid_value",
       "node 'n' reality_server_port must not be zero", D{{"field", "nodes[].reality_server_port"}, {"node", "n"}}},
      {with_nodes(node("vless", R"(,"uuid":"u","security":"reality","transport":"ws")")), "config.unsupported_feature",
       "node 'n' REALITY transport 'ws' is not supported by the mobile live relay; use tcp/raw or grpc",
       D{{"field", "nodes[].transport"}, {"node", "n"}}},
      {with_nodes(node("vless", R"(,"uuid":"u","security":"reality")")), "config.missing_field",
       "node 'n' requires field 'sni or reality_server_addr'",
       D{{"field", "sni or reality_server_addr"}, {"node", "n"}}},
      {with_nodes(node("vless", R"(,"uuid":"u","security":"reality","sni":"s")")), "config.missing_field",
       "node 'n' requires field 'reality_public_key'", D{{"field", "reality_public_key"}, {"node", "n"}}},
      {with_nodes(node("trojan", R"(,"password":"p","sni":"s","reality_public_key":"AAECAw")")), "config.invalid_value",
       "node 'n' has invalid REALITY config: reality public_key decoded to 4 bytes (expected 32)",
       D{{"field", "nodes[].reality"}, {"node", "n"}}},
      {with_nodes(node("trojan", R"(,"password":"p","host":"s","reality_short_id":" ,ab")" + rk)), "ok", "", {}},
      {with_nodes(node("vless", R"(,"uuid":"u","transport":{"reality":{"server_name":"s"}})")), "config.missing_field",
       "node 'n' requires field 'transport.reality.public_key'",
       D{{"field", "transport.reality.public_key"}, {"node", "n"}}},
      {with_nodes(node("vless", fmt::format(R"(,"uuid":"u","transport":{{"network":"grpc","reality":{{"serverName":"s",)"
                                            R"("pbk":"{}","sid":"xyz1"}}}})",
                                            kPublicKey))),
       "config.invalid_value",
       "node 'n' has invalid REALITY config: invalid short_id hex: Invalid character 'x' at position 0",
       D{{"field", "nodes[].transport.reality"}, {"node", "n"}}},
      {with_nodes(node("socks5"), R"(,"selected_outbound":"")"), "config.invalid_selected_outbound",
       "selected_outbound '' does not match any node tag", {}},
      {with_nodes(node("socks5"), R"(,"transport":{"tcp_idle_timeout_ms":0,"connect_timeout_ms":0})"),
       "config.invalid_value", "transport.connect_timeout_ms must be greater than zero",
       D{{"field", "transport.connect_timeout_ms"}}},
      {with_nodes(node("socks5"), R"(,"transport":{"adaptive_quic_degrade_failure_threshold":0,"failed_target_cache_ttl_ms":0})"),
       "config.invalid_value", "transport.adaptive_quic_degrade_failure_threshold must be greater than zero",
       D{{"field", "transport.adaptive_quic_degrade_failure_threshold"}}},
      {with_nodes(node("socks5"), R"(,"diagnostics":{"policy_log_sample_rate":1.0})"), "ok", "", {}},
      {with_nodes(node("socks5"), R"(,"diagnostics":{"policy_log_sample_rate":0})"), "ok", "", {}},
      {with_nodes(node("socks5"), R"(,"diagnostics":{"policy_log_sample_rate":1.0000001})"), "config.invalid_value",
       "diagnostics.policy_log_sample_rate must be between 0.0 and 1.0",
       D{{"field", "diagnostics.policy_log_sample_rate"}}},
      {with_nodes(node("socks5"), R"(,"dns":{"cache_ttl_secs":0})"), "config.invalid_value",
       "dns.cache_ttl_secs must be greater than zero when DNS cache is enabled", D{{"field", "dns.cache_ttl_secs"}}},
      {with_nodes(node("socks5"), R"(,"dns":{"cache_ttl_secs":0,"cache_enabled":false})"), "ok", "", {}},
      {with_nodes(node("socks5"), R"(,"dns":{"upstream_mode":"Direct"})"), "config.invalid_value",
       "dns.upstream_mode must be one of: disabled, direct, proxy, policy", D{{"field", "dns.upstream_mode"}}},
  };
  // Later rows show the following. zephel_psk must be even-length hex with no surrounding spaces:
  // aB0f passes, while abc, 0g and " ab " fail. coilpath needs exactly one profile source, then
  // ca_cert_path and coilpath_target_meta, a loopback listen address in either IPv4 or bracketed
  // IPv6 form, and a nonzero connection limit. vmess and vless need a non-empty uuid, and
  // hysteria_2 is rejected outright.
  for (const ValidationCase& c : cases) {
    auto r = parse_mobile_config(c.doc);
    if (c.code == "ok") {
      EXPECT_TRUE(r) << c.doc << "\n-> " << (r ? "" : r.error().message);
      continue;
    }
    // Within a section the order is fixed too. With two zero transport fields, connect_timeout_ms
    // is reported first, and the QUIC threshold is reported before the cache TTL. Sample rates 0
    // and 1.0 are accepted and 1.0000001 is not. A zero cache_ttl_secs passes once the cache is
    // disabled. upstream_mode is not folded, so Direct fails.
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().code, c.code) << c.doc;
    EXPECT_EQ(r.error().message, c.message) << c.doc;
    EXPECT_EQ(r.error().details, c.details) << c.doc;
    // Every validation failure shares source mobile.validate and error severity.
    EXPECT_EQ(r.error().source, "mobile.validate");
    EXPECT_EQ(r.error().severity, QuorbSeverity::error);
  }
}

TEST(Validation, WarningsInNodeOrder) {
  // Warnings are collected per node in document order, and the supported socks5 node b adds none.
  // hysteria2 without the underscore only warns, whereas hysteria_2 in the table above is an
  // error.
  const auto p = parsed_ok(with_nodes(node("hysteria2", "", "a") + "," + node("socks5", "", "b") + "," +
                                      node("vontarelay", "", "c")));
  ASSERT_EQ(p.warnings.size(), 2u);
  EXPECT_EQ(p.warnings[0].message, "protocol 'hysteria2' is recognized but not enabled in the mobile MVP");
  EXPECT_EQ(p.warnings[0].details, (std::map<std::string, std::string>{{"node", "a"}, {"protocol", "hysteria2"}}));
  EXPECT_EQ(p.warnings[0].severity, QuorbSeverity::warning);
  // The two recognized protocols use different message endings, yet both share the
  // config.unsupported_protocol code.
  EXPECT_EQ(p.warnings[1].message, "protocol 'vontarelay' is recognized but not enabled in this mobile build");
  EXPECT_EQ(p.warnings[1].code, "config.unsupported_protocol");
}

TEST(Validation, Capabilities) {
  // Fixes the table's length and several rows by index, so reordering or adding protocols changes
  // these expectations. vontarelay has every flag false except the last, and coilpath has every
  // flag true.
  const auto rows = protocol_capabilities();
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[3], ProtocolCapability::supported("http", false, true));
  EXPECT_EQ(rows[6], (ProtocolCapability{"vontarelay", false, false, false, false, false, false, true}));
  EXPECT_EQ(rows[14].protocol, "shadowtls");
  EXPECT_EQ(rows[9], (ProtocolCapability{"coilpath", true, true, true, true, true, true, true}));
}

}  // namespace
}  // namespace quorb::config
