/*
 * Tests how node and transport configuration documents are read and written. A node can be a keyed
 * object, where alias keys map to canonical fields, or a positional array of up to 54 slots. Its
 * transport member can be null, a kind string, an object or a 12-slot array, and it may hold a
 * nested REALITY block. The writer always emits canonical keys, and reading that output back must
 * give the same value. The last group checks how a node works out whether it uses REALITY and
 * which settings it gets.
 */
#include "config/node_config.h"

#include <gtest/gtest.h>

#include "doc_test_util.h"

namespace quorb::config {
namespace {

using testing::parse;
using testing::value_error;
using testing::value_ok;
using Node = QuorbMobileNodeConfig;
using TransportOpt = std::optional<TrojanTransportConfig>;

// Encodes through the member codec, so an empty optional dumps as `null` and a set one as its
// canonical object with sorted keys.
std::string dump_transport(const TransportOpt& t) { return json::dump(TransportMemberCodec::to_value(t)); }

TEST(NodeDocument, FurtherKeysReadAsCanonical) {
  // Alias keys fill the canonical fields. The unknown `runtime_detail` key is skipped without
  // error, and a missing transport stays empty.
  const Node n = value_ok<Node>(R"({"name":"a","server":"h","port":443,"type":"trojan","runtime_detail":[1,{}]})");
  EXPECT_EQ(n.tag, "a");
  EXPECT_EQ(n.server_addr, "h");
  EXPECT_EQ(n.server_port, 443);
  EXPECT_EQ(n.protocol, "trojan");
  EXPECT_FALSE(n.transport);

  // Covers camelCase and hyphenated aliases. A `cipher` of null reads as absent, and 4294967295,
  // the largest 32-bit unsigned value, is read without a range error.
  const Node m = value_ok<Node>(R"({"tag":"a","server_addr":"h","server_port":1,"protocol":"vless","cipher":null,)"
                                R"("public-key":"k","short-id":"s","realityKeyShare":"x","spiderX":"/p",)"
                                R"("allowInsecure":true,"zephel_key_id":4294967295,"coilpath_max_connections":7})");
  EXPECT_FALSE(m.cipher);
  EXPECT_EQ(m.reality_public_key, "k");
  EXPECT_EQ(m.reality_short_id, "s");
  EXPECT_EQ(m.reality_keyshare, "x");
  EXPECT_EQ(m.reality_spider_x, "/p");
  EXPECT_EQ(m.allow_insecure, true);
  EXPECT_EQ(m.zephel_key_id, 4294967295u);
  EXPECT_EQ(m.coilpath_max_connections, 7u);
}

TEST(NodeDocument, ReadErrors) {
  const std::string base = R"("tag":"a","server_addr":"h","server_port":443,"protocol":"trojan")";
  struct Case {
    std::string doc;
    std::string error;
  };
  // Duplicates are checked after alias resolution, so `server` plus `server_addr` reports the
  // canonical name. Ports must be integers in 0..65535 and are never coerced from floats or
  // strings. When both `tag` and `protocol` are absent, only `tag` is named. The short-array
  // message cites 54 elements even though a 7-element array reads fine.
  const Case cases[] = {
      {R"({"server":"h","server_addr":"h","tag":"a","port":1,"protocol":"p"})", "duplicate field `server_addr`"},
      {"{" + base + R"(,"publicKey":"k","reality_public_key":"k"})", "duplicate field `reality_public_key`"},
      {R"({"name":"a","tag":"a"})", "duplicate field `tag`"},
      {R"({"tag":null,"server_addr":"h","server_port":1,"protocol":"p"})", "invalid type: null, expected a string"},
      {R"({"tag":"a","server_addr":"h","server_port":70000,"protocol":"p"})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"tag":"a","server_addr":"h","server_port":-1,"protocol":"p"})", "invalid value: integer `-1`, expected u16"},
      {R"({"tag":"a","server_addr":"h","server_port":443.0,"protocol":"p"})",
       "invalid type: floating point `443.0`, expected u16"},
      {R"({"tag":"a","server_addr":"h","server_port":"443","protocol":"p"})",
       "invalid type: string \"443\", expected u16"},
      {R"({"tag":"a","server_addr":"h","server_port":1})", "missing field `protocol`"},
      {R"({"server_addr":"h","server_port":1})", "missing field `tag`"},
      {"{" + base + R"(,"transport":"quic"})", "unsupported trojan transport kind 'quic'"},
      {"{" + base + R"(,"transport":5})", "invalid type: integer `5`, expected struct TrojanTransportConfig"},
      {R"(["a","h",1,"p","c","pw"])", "invalid length 6, expected struct QuorbMobileNodeConfig with 54 elements"},
      {R"(["a","h",1])", "invalid length 3, expected struct QuorbMobileNodeConfig with 54 elements"},
      {"\"node\"", "invalid type: string \"node\", expected struct QuorbMobileNodeConfig"},
      {"null", "invalid type: null, expected struct QuorbMobileNodeConfig"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Node>(c.doc), c.error) << c.doc;

  // 55 slots is one past the largest positional form, so the error changes to the too-long
  // message.
  json::Value long_form = json::Value::array({"a", "h", 1, "p"});
  while (long_form.size() < 55) long_form.push_back(nullptr);
  auto r = json::from_value<Node>(long_form);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid length 55, expected fewer elements in array");

  // A node list must be a JSON array, and an empty array gives an empty vector.
  EXPECT_EQ(value_error<std::vector<Node>>("{}"), "invalid type: map, expected a sequence");
  EXPECT_TRUE(value_ok<std::vector<Node>>("[]").empty());
  // An empty tag is the validation's concern.
  EXPECT_EQ(value_error<Node>(R"({"tag":"","server_addr":"","server_port":0,"protocol":""})"), "ok");
}

TEST(NodeDocument, PositionalForm) {
  // Seven slots are enough. Slot 5 carries the password, and the later optional slots stay empty.
  const Node seven = value_ok<Node>(R"(["a","h",1,"trojan",null,"pw",null])");
  EXPECT_EQ(seven.password, "pw");
  EXPECT_FALSE(seven.uuid);
  EXPECT_FALSE(seven.transport);

  // Fills 53 slots and then appends a 54th, the last slot, which holds the transport.
  json::Value full = json::Value::array({"a", "h", 1, "vless"});
  while (full.size() < 53) full.push_back(nullptr);
  // Slot 7 carries the uuid, so a positional document of this length sets it.
  full[7] = "id";
  // In the transport slot a bare kind string is accepted, and "ws" reads as WebSocket.
  full.push_back("ws");
  const Node n = value_ok<Node>(json::dump(full));
  EXPECT_EQ(n.uuid, "id");
  ASSERT_TRUE(n.transport);
  EXPECT_EQ(n.transport->transport, TransportKind::WebSocket);
}

TEST(NodeDocument, WriterHoldsEveryKeyAndReadsBack) {
  const Node n = value_ok<Node>(R"({"tag":"a","server_addr":"h","server_port":443,"protocol":"trojan"})");
  // The writer emits each canonical key rather than omitting unset ones. With only the four
  // required fields given, the other 50 are written as null.
  const json::Value list = node_list_to_value({n});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size(), 54u);
  int nulls = 0;
  for (const auto& [k, v] : list[0].items()) nulls += v.is_null();
  EXPECT_EQ(nulls, 50);

  const Node full = value_ok<Node>(
      R"({"tag":"t","server_addr":"s","server_port":8443,"protocol":"vless","uuid":"u","flow":"f",)"
      R"("reality_server_port":443,"allow_insecure":false,"zephel_af_enabled":true,"coilpath_max_connections":3,)"
      R"("transport":{"network":"grpc","serviceName":"svc","security":"reality",)"
      R"("reality":{"pbk":"K","sid":"ab","spx":"/x"}}})");
  // Writing both a rich node and a minimal one, reading them back and writing again must reproduce
  // the value exactly.
  const json::Value written = node_list_to_value({full, n});
  auto back = read_node_list(written);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(node_list_to_value(*back), written);
  // `network`, `serviceName` and `pbk`/`sid`/`spx` land on canonical names. The nested REALITY
  // block gains defaults "chrome", "auto" and an empty server name. A security of "reality" leaves
  // `tls_enabled` false.
  EXPECT_EQ(json::dump(written[0]["transport"]),
            R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":"svc",)"
            R"("reality":{"fingerprint":"chrome","keyshare":"auto","public_key":"K","server_name":"",)"
            R"("short_id":"ab","spider_x":"/x"},"tls_alpn":null,"tls_enabled":false,"tls_fingerprint":null,)"
            R"("tls_sni":null,"transport":"grpc","ws_host":null,"ws_path":null})");
}

// Both helpers use TransportMemberCodec so the optional transport is parsed as a node member would
// be.
TransportOpt transport_ok(std::string_view doc) { return value_ok<TransportOpt, TransportMemberCodec>(doc); }
std::string transport_error(std::string_view doc) { return value_error<TransportOpt, TransportMemberCodec>(doc); }

TEST(TransportDocument, StringAndObjectForms) {
  struct Case {
    const char* doc;
    const char* written;  // the canonical object, or null
  };
  const std::string tcp_off = R"("allow_insecure":false,"ca_cert_path":null,"disable_sni":false,)";
  // Kind strings are trimmed and case-folded (" WebSocket " becomes "ws"). An empty string or
  // empty object gives "tcp". A blank `sni` is skipped, so `serverName` supplies `tls_sni`.
  // `security` "  TLS " enables TLS, and `password` feeds the REALITY public key. An absent
  // `spider_x` stays null while fingerprint and keyshare take defaults.
  const Case cases[] = {
      {"null", "null"},
      {R"(" WebSocket ")",
       R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,"reality":null,)"
       R"("tls_alpn":null,"tls_enabled":false,"tls_fingerprint":null,"tls_sni":null,"transport":"ws",)"
       R"("ws_host":null,"ws_path":null})"},
      {R"("")",
       R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,"reality":null,)"
       R"("tls_alpn":null,"tls_enabled":false,"tls_fingerprint":null,"tls_sni":null,"transport":"tcp",)"
       R"("ws_host":null,"ws_path":null})"},
      {"{}",
       R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,"reality":null,)"
       R"("tls_alpn":null,"tls_enabled":false,"tls_fingerprint":null,"tls_sni":null,"transport":"tcp",)"
       R"("ws_host":null,"ws_path":null})"},
      {R"({"network":"grpc","serviceName":"svc","security":"tls","fp":"firefox","alpn":"h2","Host":"x",)"
       R"("allowInsecure":true,"tls_disable_sni":true,"ca_cert_path":"/ca","path":"/p"})",
       R"({"allow_insecure":true,"ca_cert_path":"/ca","disable_sni":true,"grpc_service_name":"svc","reality":null,)"
       R"("tls_alpn":"h2","tls_enabled":true,"tls_fingerprint":"firefox","tls_sni":null,"transport":"grpc",)"
       R"("ws_host":"x","ws_path":"/p"})"},
      {R"({"type":" ws ","sni":"  ","serverName":"a","security":"  TLS "})",
       R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,"reality":null,)"
       R"("tls_alpn":null,"tls_enabled":true,"tls_fingerprint":null,"tls_sni":"a","transport":"ws",)"
       R"("ws_host":null,"ws_path":null})"},
      // An existing `transport` wins; a null source is taken (and reads as none).
      {R"({"transport":"h2","network":"ws","sni":null,"serverName":"a","host":"","Host":"b"})",
       R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,"reality":null,)"
       R"("tls_alpn":null,"tls_enabled":false,"tls_fingerprint":null,"tls_sni":null,"transport":"h2",)"
       R"("ws_host":"b","ws_path":null})"},
      {R"({"security":"reality","reality":{"pbk":"K","sid":"ab","spx":"/s","serverName":"a"}})",
       R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,)"
       R"("reality":{"fingerprint":"chrome","keyshare":"auto","public_key":"K","server_name":"a","short_id":"ab",)"
       R"("spider_x":"/s"},"tls_alpn":null,"tls_enabled":false,"tls_fingerprint":null,"tls_sni":null,)"
       R"("transport":"tcp","ws_host":null,"ws_path":null})"},
      {R"({"reality":{"password":"P","keyShare":"x25519","fingerprint":"safari"}})",
       R"({"allow_insecure":false,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,)"
       R"("reality":{"fingerprint":"safari","keyshare":"x25519","public_key":"P","server_name":"","short_id":"",)"
       R"("spider_x":null},"tls_alpn":null,"tls_enabled":false,"tls_fingerprint":null,"tls_sni":null,)"
       R"("transport":"tcp","ws_host":null,"ws_path":null})"},
      // Positional: seven required, four defaulted, then the REALITY slot.
      {R"(["ws",true,"h","/p",null,"sni","h2",null,false,true,null,null])",
       R"({"allow_insecure":true,"ca_cert_path":null,"disable_sni":false,"grpc_service_name":null,"reality":null,)"
       R"("tls_alpn":"h2","tls_enabled":true,"tls_fingerprint":null,"tls_sni":"sni","transport":"ws",)"
       R"("ws_host":"h","ws_path":"/p"})"},
  };
  // Each case dumps its parse and compares it to the expected canonical text, and on failure the
  // source document is shown.
  for (const Case& c : cases) EXPECT_EQ(dump_transport(transport_ok(c.doc)), c.written) << c.doc;
}

TEST(TransportDocument, ReadErrors) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // A null for the whole member means no transport, but an explicit null `transport` key inside an
  // object is a type error. Booleans are never coerced from strings. `disableSni` and
  // `tls_disable_sni` collide as `disable_sni`, as `password` and `public_key` do inside REALITY.
  // Positional transports must have exactly 12 slots: 11 and 13 both fail.
  const Case cases[] = {
      {R"("quic")", "unsupported trojan transport kind 'quic'"},
      {R"({"network":" QUIC "})", "unsupported trojan transport kind 'quic'"},
      {"true", "invalid type: boolean `true`, expected struct TrojanTransportConfig"},
      {R"({"transport":null})", "invalid type: null, expected a string"},
      {R"({"allowInsecure":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"disableSni":true,"tls_disable_sni":false})", "duplicate field `disable_sni`"},
      {R"({"tls_enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"reality":{"password":"a","public_key":"b"}})", "duplicate field `public_key`"},
      {R"({"reality":{"server_name":null}})", "invalid type: null, expected a string"},
      {R"({"reality":"x"})", "invalid type: string \"x\", expected struct TrojanRealityConfig"},
      {R"(["tcp",false,null,null,null,null,null])",
       "invalid length 11, expected struct TrojanTransportConfig with 12 elements"},
      {R"(["tcp",false,null])", "invalid length 3, expected struct TrojanTransportConfig with 12 elements"},
      {R"(["tcp",false,null,null,null,null,null,null,false,false,null,null,1])",
       "invalid length 13, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(transport_error(c.doc), c.error) << c.doc;
}

TEST(TransportDocument, RealityReader) {
  // An empty array is accepted and gives the defaults, with no spider_x.
  auto empty = read_reality_config(parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->fingerprint, "chrome");
  EXPECT_EQ(empty->keyshare, "auto");
  EXPECT_FALSE(empty->spider_x);
  // Confirmed slots: 2 is short_id and 5 is spider_x.
  auto arr = read_reality_config(parse(R"(["s","k","id","firefox","x25519","/"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->short_id, "id");
  EXPECT_EQ(arr->spider_x, "/");
  // Seven slots is one past the six the reader takes.
  auto too_long = read_reality_config(parse(R"(["s","k","id","f","x","/",1])"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "invalid length 7, expected fewer elements in array");
  auto null = read_reality_config(parse("null"));
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().to_string(), "invalid type: null, expected struct TrojanRealityConfig");
  // The optional reader succeeds on null but yields an empty optional, whereas the plain reader
  // rejects null.
  auto opt = read_optional_reality_config(parse("null"));
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);
}

// `extra` is spliced after the protocol key, so any non-empty value must begin with a comma.
Node reality_node(std::string_view extra) {
  return value_ok<Node>(std::string(R"({"tag":"r","server_addr":"s.example","server_port":443,"protocol":"vless")") +
                        std::string(extra) + "}");
}

TEST(NodeReality, UsesRealityAndConfig) {
  EXPECT_FALSE(reality_node("").uses_reality());
  // A zero REALITY port and a blank public key do not count as using REALITY.
  EXPECT_FALSE(reality_node(R"(,"reality_server_port":0,"reality_public_key":"  ")").uses_reality());
  EXPECT_TRUE(reality_node(R"(,"reality_server_port":443)").uses_reality());
  // The security value is trimmed and case-folded before it is compared.
  EXPECT_TRUE(reality_node(R"(,"security":" REALITY ")").uses_reality());
  // A REALITY block on the transport is enough, even an empty one.
  EXPECT_TRUE(reality_node(R"(,"transport":{"reality":{}})").uses_reality());
  EXPECT_FALSE(reality_node("").reality_config());

  // With only security and host set, the node derives a config whose defaults differ from the
  // transport reader's: keyshare "x25519" and spider_x "/" instead of "auto" and null.
  const Node bare = reality_node(R"(,"security":"reality","host":" h1 , h2")");
  auto r = bare.reality_config();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server_name, "h1 , h2");  // host is taken whole, trimmed
  EXPECT_EQ(r->public_key, "");
  EXPECT_EQ(r->fingerprint, "chrome");
  EXPECT_EQ(r->keyshare, "x25519");
  EXPECT_EQ(r->spider_x, "/");

  // `reality_server_addr` wins over `server_name` and the blank `sni`. The public key is trimmed.
  // From the short-id list " , ab ,cd" the first non-blank trimmed item, "ab", is used. The blank
  // `fingerprint` does not displace `tls_fingerprint`.
  const Node full = reality_node(
      R"(,"sni":" ","reality_server_addr":"ra","server_name":"sn","reality_public_key":" K ",)"
      R"("reality_short_id":" , ab ,cd","tls_fingerprint":"safari","fingerprint":" ","reality_keyshare":"pq",)"
      R"("reality_spider_x":"/x")");
  r = full.reality_config();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server_name, "ra");
  EXPECT_EQ(r->public_key, "K");
  EXPECT_EQ(r->short_id, "ab");
  EXPECT_EQ(r->fingerprint, "safari");
  EXPECT_EQ(r->keyshare, "pq");
  EXPECT_EQ(r->spider_x, "/x");

  // The transport's `sni` outranks the node's `host` when the server name is resolved.
  EXPECT_EQ(reality_node(R"(,"transport":{"sni":"t"},"host":"h")").reality_server_name(), "t");
  // An empty `sni` with no other source leaves the server name unset.
  EXPECT_FALSE(reality_node(R"(,"sni":"")").reality_server_name());
}

}  // namespace
}  // namespace quorb::config
