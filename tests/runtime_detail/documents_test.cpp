/*
 * Pins the exact text that to_pretty_json writes for the AnyTLS, Trojan, Shadowsocks and VLESS
 * runtime documents, and the exact error text that from_json gives for malformed input. Golden
 * tests build documents in code and compare whole or partial output. A parameterized table feeds
 * handcrafted JSON, built from base member lists by the testing helpers, through stored. stored
 * also requires that writing, reading and writing again gives the same value and text. Expected
 * column numbers depend on the exact compact text those helpers produce.
 */
#include "runtime_detail/documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "outcome.h"

namespace quorb::runtime_detail {
namespace {

using testing::Members;
using testing::object;
using testing::with;

// ---- golden texts ----

TEST(DocumentText, TrojanNodeWithOneUser) {
  // Only node_id, transport_combo, users and one auth map are set. The golden text shows every
  // other member written with its default (null, [], 0, false, {}) in a fixed member order.
  TrojanRuntimeDetail doc;
  TrojanNodeRuntimeDetail node;
  node.node_id = "t1";
  node.transport_combo = "tcp";
  node.users = {"u1"};
  node.user_auth_successes = {{"u1", 3}};
  doc.nodes.push_back(node);
  const std::string golden = R"({
  "nodes": [
    {
      "node_id": "t1",
      "transport": null,
      "transport_layers": [],
      "transport_combo": "tcp",
      "users": [
        "u1"
      ],
      "session_results": [],
      "tcp_session_count": 0,
      "udp_session_count": 0,
      "fallback_taken": false,
      "fallback_target": null,
      "fallback_behavior": null,
      "fallback_success_count": 0,
      "handshake_results": [],
      "auth_failure_count": 0,
      "auth_failures": [],
      "user_auth_successes": {
        "u1": 3
      },
      "user_auth_failures": {},
      "user_session_counts": {},
      "user_ip_counts": {},
      "user_device_counts": {}
    }
  ]
})";
  // The comparison is exact, so the indentation, member order and one-line form of empty
  // containers and maps are all part of the contract.
  EXPECT_EQ(to_pretty_json(doc), golden);
  // The canonical text reads back to the same document and text.
  auto again = TrojanRuntimeDetail::from_json(golden);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, doc);
  EXPECT_EQ(to_pretty_json(*again), golden);
}

// Unlike the plain counts in the Trojan and VLESS maps, Shadowsocks per-user session counts are
// pairs written as objects. The pair {2, 1} becomes "tcp": 2, "udp": 1.
TEST(DocumentText, SessionCountersAsObjects) {
  ShadowsocksNodeRuntimeDetail node;
  node.node_id = "s1";
  node.user_session_counts = {{"u1", {2, 1}}};
  // The document is aggregate-initialized with a single node.
  ShadowsocksRuntimeDetail doc{{node}};
  const std::string text = to_pretty_json(doc);
  EXPECT_NE(text.find(R"(
      "user_session_counts": {
        "u1": {
          "tcp": 2,
          "udp": 1
        }
      },
      "user_ip_counts": {},
)"),
            std::string::npos)
      << text;
  // All thirty members, the identity-header counts included, at zero.
  EXPECT_NE(text.find(R"(
      "aead2022_eih_udp_miss_count": 0,
      "aead2022_eih_invalid_count": 0
    }
  ]
})"),
            std::string::npos)
      << text;
  // 41 lines: 3 opening, the 30 members, 5 more for the counter map, 3 closing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 41 - 1);
}

// AnyTLS documents carry two optional top-level members, written as null ahead of nodes. The other
// three kinds write only the nodes member, so an empty one is exactly three lines.
TEST(DocumentText, EmptyDocuments) {
  EXPECT_EQ(to_pretty_json(AnyTlsRuntimeDetail{}), "{\n  \"cert_task_status\": null,\n  \"cert_last_error\": null,\n"
                                                   "  \"nodes\": []\n}");
  const std::string three_lines = "{\n  \"nodes\": []\n}";
  EXPECT_EQ(to_pretty_json(TrojanRuntimeDetail{}), three_lines);
  EXPECT_EQ(to_pretty_json(ShadowsocksRuntimeDetail{}), three_lines);
  EXPECT_EQ(to_pretty_json(VlessRuntimeDetail{}), three_lines);
}

// Map keys come out sorted by byte value whatever the insertion order. 'B' (0x42) sorts before 'a'
// (0x61), which sorts before 'b' (0x62).
TEST(DocumentText, MapKeysInByteOrder) {
  VlessNodeRuntimeDetail node;
  node.node_id = "v1";
  for (const char* key : {"b", "B", "a"}) node.user_ip_counts[key] = 1;
  const std::string text = to_pretty_json(VlessRuntimeDetail{{node}});
  EXPECT_NE(text.find("\"user_ip_counts\": {\n        \"B\": 1,\n        \"a\": 1,\n        \"b\": 1\n      },"),
            std::string::npos)
      << text;
}

TEST(DocumentText, Escapes) {
  AnyTlsRuntimeDetail doc;
  doc.cert_task_status = "a/b \xc3\xa9";
  doc.cert_last_error = "line\n\"quoted\" \x01 \t\\";
  EXPECT_EQ(to_pretty_json(doc), "{\n  \"cert_task_status\": \"a/b \xc3\xa9\",\n"
                                 "  \"cert_last_error\": \"line\\n\\\"quoted\\\" \\u0001 \\t\\\\\",\n"
                                 "  \"nodes\": []\n}");
}

// ---- reading ----

using ReadFn = std::string (*)(std::string_view);

// "ok" after checking that writing, reading and writing again is stable,
// or the error's display text.
template <class T>
std::string stored(std::string_view doc) {
  // A failure on the first read returns the error text unchanged, so table rows can expect the
  // reader's message verbatim.
  auto first = T::from_json(doc);
  if (!first) return first.error().to_string();
  const std::string text = to_pretty_json(*first);
  auto again = T::from_json(text);
  // Text the writer produced must always read back. A failure here is tagged so it is not mistaken
  // for a failure on the input document.
  if (!again) return "written text fails: " + again.error().to_string();
  // Both the value and the rewritten text must match. A value that reads back equal but writes
  // differently still fails.
  if (!(*again == *first) || to_pretty_json(*again) != text) return "round trip differs";
  return "ok";
}

// These function pointers let one parameter table mix the four document types.
constexpr ReadFn kAnyTls = &stored<AnyTlsRuntimeDetail>;
constexpr ReadFn kTrojan = &stored<TrojanRuntimeDetail>;
constexpr ReadFn kShadowsocks = &stored<ShadowsocksRuntimeDetail>;
constexpr ReadFn kVless = &stored<VlessRuntimeDetail>;

// name becomes the test-name suffix, so it must be unique within an instantiation and use only
// characters allowed in gtest names.
struct DocCase {
  std::string name;
  ReadFn read;
  std::string doc;
  std::string expected;
};

std::string doc_case_name(const ::testing::TestParamInfo<DocCase>& info) { return info.param.name; }

class DocumentTable : public ::testing::TestWithParam<DocCase> {};

// The comparison is on the whole string, so a change in wording, field name or column fails the
// row.
TEST_P(DocumentTable, ReadsOrFailsWithTheExactText) { EXPECT_EQ(GetParam().read(GetParam().doc), GetParam().expected); }

// Wraps one node's text in a compact nodes array with no whitespace. The line and column in
// expected errors count from this exact text.
std::string nodes_doc(const std::string& node) { return R"({"nodes":[)" + node + "]}"; }

// These are the members a VLESS node must have. The counts and maps default when absent, as the
// DefaultsAndOrderComeOutCanonical test shows. A row removes a member by giving it an empty value,
// which produces the "missing field" cases.
const Members kDocVlessNode = {{"node_id", R"("v1")"},
                            {"transport_layers", "[]"},
                            {"users", "[]"},
                            {"session_results", "[]"},
                            {"handshake_results", "[]"}};
// Trojan needs the auth counters and all five per-user maps besides the VLESS-like members.
// Dropping any of them, such as auth_failure_count or user_ip_counts, is an error.
const Members kDocTrojanNode = {{"node_id", R"("t1")"},         {"transport_layers", "[]"},
                             {"users", "[]"},                {"session_results", "[]"},
                             {"handshake_results", "[]"},    {"auth_failure_count", "0"},
                             {"auth_failures", "[]"},        {"user_auth_successes", "{}"},
                             {"user_auth_failures", "{}"},   {"user_session_counts", "{}"},
                             {"user_ip_counts", "{}"},       {"user_device_counts", "{}"}};
// This is the full required member set of a Shadowsocks node. Adding to or reordering this list
// shifts every expected Shadowsocks column.
const Members kDocSsNode = {{"node_id", R"("s1")"},
                         {"plugin_opts", "[]"},
                         {"plugin_dedicated_port_required", "false"},
                         {"plugin_same_port_multiplex_supported", "true"},
                         {"users", "[]"},
                         {"limits", "[]"},
                         {"session_results", "[]"},
                         {"limit_results", "[]"},
                         {"handshake_results", "[]"},
                         {"auth_failure_count", "0"},
                         {"auth_failures", "[]"},
                         {"user_auth_successes", "{}"},
                         {"user_auth_failures", "{}"},
                         {"limit_hit_count", "0"},
                         {"limit_hits", "[]"},
                         {"user_limit_hits", "{}"},
                         {"user_session_counts", "{}"},
                         {"user_ip_counts", "{}"},
                         {"user_device_counts", "{}"},
                         {"aead2022_eih_results", "[]"},
                         {"aead2022_eih_tcp_hit_count", "0"},
                         {"aead2022_eih_tcp_miss_count", "0"},
                         {"aead2022_eih_udp_hit_count", "0"},
                         {"aead2022_eih_udp_miss_count", "0"},
                         {"aead2022_eih_invalid_count", "0"}};

std::string vless(const Members& changes) { return nodes_doc(object(with(kDocVlessNode, changes))); }
std::string trojan(const Members& changes) { return nodes_doc(object(with(kDocTrojanNode, changes))); }
std::string shadowsocks(const Members& changes) { return nodes_doc(object(with(kDocSsNode, changes))); }
// AnyTLS requires only node_id. The extra members are appended raw, so the caller supplies the
// leading comma.
std::string anytls(const std::string& members) { return nodes_doc(R"({"node_id":"a1")" + members + "}"); }

// n positional values of a VLESS node: node_id, transport, layers, combo,
// users, session results, two counts, handshake results, four maps.
std::string vless_values(int n) {
  // There are fourteen values, one more than the thirteen positional elements of a VLESS node, so
  // that vless_values(14) can show overflow. n must not exceed 14.
  const char* values[] = {R"("v1")", "null", "[]", "null", "[]", "[]", "0", "0", "[]", "{}", "{}", "{}", "{}", "{}"};
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + values[i];
  return nodes_doc(out + "]");
}

// Node-level rows. Counts must be nonnegative integers up to 18446744073709551615, and 1.0, 1.5,
// "1" and -1 are all rejected. Unknown members are skipped but must still be well-formed, and a
// repeated member is an error. The VLESS and Trojan per-user session counts are plain numbers.
// Shadowsocks and AnyTLS take a counter record written as an object (extra members ignored, udp
// required) or a two-element array. Positional nodes need 9 to 13 values for VLESS, exactly 20 for
// Trojan, 30 for Shadowsocks and 26 for AnyTLS. Some optional members accept null
// (fallback_target, allow_insecure), while booleans such as fallback_taken and udp_enabled do not.
INSTANTIATE_TEST_SUITE_P(
    Nodes, DocumentTable,
    ::testing::Values(
        // VLESS.
        DocCase{"VlessMinimal", kVless, vless({}), "ok"},
        DocCase{"VlessWithoutHandshakes", kVless, vless({{"handshake_results", ""}}),
                "missing field `handshake_results` at line 1 column 80"},
        DocCase{"VlessUsersNull", kVless, vless({{"users", "null"}}),
                "invalid type: null, expected a sequence at line 1 column 60"},
        DocCase{"VlessSessionCountersObject", kVless, vless({{"user_session_counts", R"({"u":{"tcp":1,"udp":2}})"}}),
                "invalid type: map, expected u64 at line 1 column 130"},
        DocCase{"VlessCountNegative", kVless, vless({{"tcp_session_count", "-1"}}),
                "invalid value: integer `-1`, expected u64 at line 1 column 125"},
        DocCase{"VlessCountFraction", kVless, vless({{"tcp_session_count", "1.5"}}),
                "invalid type: floating point `1.5`, expected u64 at line 1 column 126"},
        DocCase{"VlessCountOnePointZero", kVless, vless({{"udp_session_count", "1.0"}}),
                "invalid type: floating point `1.0`, expected u64 at line 1 column 126"},
        DocCase{"VlessCountAsText", kVless, vless({{"udp_session_count", R"("1")"}}),
                "invalid type: string \"1\", expected u64 at line 1 column 126"},
        DocCase{"VlessCountBounds", kVless, vless({{"tcp_session_count", "0"}, {"udp_session_count", "18446744073709551615"}}),
                "ok"},
        DocCase{"VlessUnknownMember", kVless, vless({{"cert_status", R"({"a":[1,2]})"}}), "ok"},
        DocCase{"VlessUnknownMemberMalformed", kVless, vless({{"cert_status", "[1,}"}}),
                "expected value at line 1 column 121"},
        DocCase{"VlessMemberTwice", kVless, vless({{"users", R"([],"users":[])"}}),
                "duplicate field `users` at line 1 column 66"},
        DocCase{"VlessNineValues", kVless, vless_values(9), "ok"},
        DocCase{"VlessEightValues", kVless, vless_values(8),
                "invalid length 8, expected struct VlessNodeRuntimeDetail with 13 elements at line 1 column 39"},
        DocCase{"VlessFourteenValues", kVless, vless_values(14), "trailing characters at line 1 column 55"},
        DocCase{"VlessNotARecord", kVless, nodes_doc("7"),
                "invalid type: integer `7`, expected struct VlessNodeRuntimeDetail at line 1 column 11"},
        // Trojan.
        DocCase{"TrojanRequiredOnly", kTrojan, trojan({}), "ok"},
        DocCase{"TrojanWithoutAuthFailureCount", kTrojan, trojan({{"auth_failure_count", ""}}),
                "missing field `auth_failure_count` at line 1 column 240"},
        DocCase{"TrojanWithoutIpCounts", kTrojan, trojan({{"user_ip_counts", ""}}),
                "missing field `user_ip_counts` at line 1 column 243"},
        DocCase{"TrojanFallbackTakenNull", kTrojan, trojan({{"fallback_taken", "null"}}),
                "invalid type: null, expected a boolean at line 1 column 284"},
        DocCase{"TrojanFallbackTargetNull", kTrojan, trojan({{"fallback_target", "null"}}), "ok"},
        DocCase{"TrojanSessionCountersObject", kTrojan, trojan({{"user_session_counts", R"({"u":{"tcp":1,"udp":1}})"}}),
                "invalid type: map, expected u64 at line 1 column 221"},
        DocCase{"TrojanUsersNull", kTrojan, trojan({{"users", "null"}}),
                "invalid type: null, expected a sequence at line 1 column 60"},
        DocCase{"TrojanNineteenValues", kTrojan,
                nodes_doc(R"(["t1",null,[],null,[],[],0,0,false,null,null,0,[],0,[],{},{},{},{}])"),
                "invalid length 19, expected struct TrojanNodeRuntimeDetail with 20 elements at line 1 column 77"},
        DocCase{"TrojanTwentyValues", kTrojan,
                nodes_doc(R"(["t1",null,[],null,[],[],0,0,false,null,null,0,[],0,[],{},{},{},{},{}])"), "ok"},
        // Shadowsocks.
        DocCase{"SsComplete", kShadowsocks, shadowsocks({}), "ok"},
        DocCase{"SsWithoutDedicatedPort", kShadowsocks, shadowsocks({{"plugin_dedicated_port_required", ""}}),
                "missing field `plugin_dedicated_port_required` at line 1 column 573"},
        DocCase{"SsWithoutEihInvalid", kShadowsocks, shadowsocks({{"aead2022_eih_invalid_count", ""}}),
                "missing field `aead2022_eih_invalid_count` at line 1 column 581"},
        DocCase{"SsCountersObject", kShadowsocks, shadowsocks({{"user_session_counts", R"({"u1":{"tcp":2,"udp":1}})"}}),
                "ok"},
        DocCase{"SsCountersArray", kShadowsocks, shadowsocks({{"user_session_counts", R"({"u1":[2,1]})"}}), "ok"},
        DocCase{"SsCountersWithoutUdp", kShadowsocks, shadowsocks({{"user_session_counts", R"({"u1":{"tcp":2}})"}}),
                "missing field `udp` at line 1 column 397"},
        DocCase{"SsCountersBareNumber", kShadowsocks, shadowsocks({{"user_session_counts", R"({"u1":3})"}}),
                "invalid type: integer `3`, expected struct ShadowsocksUserSessionCounters at line 1 column 389"},
        DocCase{"SsCountersThirdMember", kShadowsocks,
                shadowsocks({{"user_session_counts", R"({"u1":{"tcp":2,"quic":9,"udp":1}})"}}), "ok"},
        DocCase{"SsCountersThreeValues", kShadowsocks, shadowsocks({{"user_session_counts", R"({"u1":[2,1,0]})"}}),
                "trailing characters at line 1 column 394"},
        DocCase{"SsCountersNull", kShadowsocks, shadowsocks({{"user_session_counts", "null"}}),
                "invalid type: null, expected a map at line 1 column 386"},
        DocCase{"SsTwentyNineValues", kShadowsocks,
                nodes_doc(R"(["s1",null,null,null,null,null,[],false,false,[],[],[],[],[],0,[],{},{},0,[],{},{},{},{},[],0,0,0,0])"),
                "invalid length 29, expected struct ShadowsocksNodeRuntimeDetail with 30 elements at line 1 column 110"},
        DocCase{"SsOptionalTextNumber", kShadowsocks, shadowsocks({{"cipher", "1"}}),
                "invalid type: integer `1`, expected a string at line 1 column 622"},
        // AnyTLS.
        DocCase{"AnyTlsOnlyNodeId", kAnyTls, anytls(""), "ok"},
        DocCase{"AnyTlsWithoutNodeId", kAnyTls, nodes_doc(R"({"sni":"s","udp_enabled":true})"),
                "missing field `node_id` at line 1 column 40"},
        DocCase{"AnyTlsAllowInsecureNull", kAnyTls, anytls(R"(,"allow_insecure":null)"), "ok"},
        DocCase{"AnyTlsUdpEnabledNull", kAnyTls, anytls(R"(,"udp_enabled":null)"),
                "invalid type: null, expected a boolean at line 1 column 44"},
        DocCase{"AnyTlsSessionCountsPlain", kAnyTls, anytls(R"(,"user_session_counts":{"u1":3})"),
                "invalid type: integer `3`, expected struct ShadowsocksUserSessionCounters at line 1 column 55"},
        DocCase{"AnyTlsTwentyFiveValues", kAnyTls,
                nodes_doc(R"(["a1",null,null,null,false,null,[],[],0,0,[],0,[],{},{},{},{},{},0,[],null,null,null,null,null])"),
                "invalid length 25, expected struct AnyTlsNodeRuntimeDetail with 26 elements at line 1 column 105"},
        DocCase{"AnyTlsTwentySixValues", kAnyTls,
                nodes_doc(R"(["a1",null,true,null,false,null,[],[],0,0,[],0,[],{},{},{},{},{},0,[],null,null,null,null,null,null])"),
                "ok"},
        DocCase{"AnyTlsUnknownListenPort", kAnyTls, anytls(R"(,"listen_port":443)"), "ok"}),
    doc_case_name);

// Top-level rows. Only AnyTLS may omit nodes, while the other three report it missing at column 2,
// just after the opening brace. A repeated nodes member or trailing text is rejected, and unknown
// members are skipped. In positional form, Trojan, Shadowsocks and VLESS take one element, a nodes
// array. AnyTLS needs at least its first two values and allows at most three, so [null, null]
// reads and four values give trailing characters.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, DocumentTable,
    ::testing::Values(
        DocCase{"TrojanNoNodes", kTrojan, R"({"nodes": []})", "ok"},
        DocCase{"AnyTlsEmptyObject", kAnyTls, "{}", "ok"},
        DocCase{"TrojanEmptyObject", kTrojan, "{}", "missing field `nodes` at line 1 column 2"},
        DocCase{"ShadowsocksEmptyObject", kShadowsocks, "{}", "missing field `nodes` at line 1 column 2"},
        DocCase{"VlessEmptyObject", kVless, "{}", "missing field `nodes` at line 1 column 2"},
        DocCase{"AnyTlsNodesNull", kAnyTls, R"({"nodes":null})", "invalid type: null, expected a sequence at line 1 column 13"},
        DocCase{"AnyTlsNodesTwice", kAnyTls, R"({"nodes": [], "nodes": []})", "duplicate field `nodes` at line 1 column 21"},
        DocCase{"TrojanNodesTwice", kTrojan, R"({"nodes": [], "nodes": []})", "duplicate field `nodes` at line 1 column 21"},
        DocCase{"ShadowsocksNodesTwice", kShadowsocks, R"({"nodes": [], "nodes": []})",
                "duplicate field `nodes` at line 1 column 21"},
        DocCase{"VlessNodesTwice", kVless, R"({"nodes": [], "nodes": []})", "duplicate field `nodes` at line 1 column 21"},
        DocCase{"ExtraMemberSkipped", kVless, R"({"nodes": [], "extra": {"a": [1, 2]}})", "ok"},
        DocCase{"TrojanPositional", kTrojan, "[[]]", "ok"},
        DocCase{"ShadowsocksPositional", kShadowsocks, "[[]]", "ok"},
        DocCase{"VlessPositional", kVless, "[[]]", "ok"},
        DocCase{"TrojanPositionalEmpty", kTrojan, "[]",
                "invalid length 0, expected struct TrojanRuntimeDetail with 1 element at line 1 column 2"},
        DocCase{"ShadowsocksPositionalEmpty", kShadowsocks, "[]",
                "invalid length 0, expected struct ShadowsocksRuntimeDetail with 1 element at line 1 column 2"},
        DocCase{"VlessPositionalNull", kVless, "[null]", "invalid type: null, expected a sequence at line 1 column 5"},
        DocCase{"AnyTlsPositionalTwoNulls", kAnyTls, "[null, null]", "ok"},
        DocCase{"AnyTlsPositionalOneNull", kAnyTls, "[null]",
                "invalid length 1, expected struct AnyTlsRuntimeDetail with 3 elements at line 1 column 6"},
        DocCase{"AnyTlsPositionalEmpty", kAnyTls, "[]",
                "invalid length 0, expected struct AnyTlsRuntimeDetail with 3 elements at line 1 column 2"},
        DocCase{"AnyTlsPositionalFour", kAnyTls, "[null,null,[],null]", "trailing characters at line 1 column 15"},
        DocCase{"FollowedByText", kTrojan, R"({"nodes": []} x)", "trailing characters at line 1 column 15"},
        DocCase{"NotARecord", kAnyTls, R"("nodes")",
                "invalid type: string \"nodes\", expected struct AnyTlsRuntimeDetail at line 1 column 7"}),
    doc_case_name);

// Whitespace and member order in the input do not matter, and output follows the fixed member
// order. List order is kept (u2 before u1). Within a map a repeated key is allowed and the later
// value wins (bob becomes 5), unlike a repeated struct member. The unknown member x is dropped.
TEST(DocumentRead, DefaultsAndOrderComeOutCanonical) {
  auto doc = VlessRuntimeDetail::from_json(
      R"( { "nodes" : [ { "users":["u2","u1"], "node_id":"v1", "session_results":[],"handshake_results":["h"],)"
      R"("transport_layers":["tcp","tls"], "user_ip_counts":{"bob":2,"alice":1,"bob":5}, "x":{} } ] } )");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(to_pretty_json(*doc), R"({
  "nodes": [
    {
      "node_id": "v1",
      "transport": null,
      "transport_layers": [
        "tcp",
        "tls"
      ],
      "transport_combo": null,
      "users": [
        "u2",
        "u1"
      ],
      "session_results": [],
      "tcp_session_count": 0,
      "udp_session_count": 0,
      "handshake_results": [
        "h"
      ],
      "user_auth_successes": {},
      "user_session_counts": {},
      "user_ip_counts": {
        "alice": 1,
        "bob": 5
      },
      "user_device_counts": {}
    }
  ]
})");
}

// Here the reader is lenient: allow_insecure:null is accepted, and the counter records mix the
// object and array forms. The duplicate key u1 takes its last value {5, 6}.
TEST(DocumentRead, LenientAnyTlsNodeRendersEveryMember) {
  auto doc = AnyTlsRuntimeDetail::from_json(R"({"cert_task_status":"idle","nodes":[{"node_id":"a1","allow_insecure":null,)"
                                            R"("user_session_counts":{"u2":[1,2],"u1":{"udp":4,"tcp":3},"u1":[5,6]}}]})");
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->nodes.size(), 1u);
  const auto& node = doc->nodes[0];
  // allow_insecure stays empty, so the node reports false here and writes it back as null rather
  // than false.
  EXPECT_FALSE(node.allow_insecure);
  EXPECT_EQ(node.user_session_counts, (SessionCounterMap{{"u1", {5, 6}}, {"u2", {1, 2}}}));
  const std::string text = to_pretty_json(*doc);
  // Every AnyTLS node member is written even when it was absent from the input. Missing text
  // members show as null and udp_enabled as false.
  EXPECT_NE(text.find(R"(
      "node_id": "a1",
      "sni": null,
      "allow_insecure": null,
      "padding_scheme": null,
      "udp_enabled": false,
      "fallback_target": null,
      "users": [],)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(
      "reject_count": 0,
      "reject_results": [],
      "cert_mode": null,
      "cert_status": null,
      "cert_provider": null,
      "cert_dns_provider": null,
      "cert_subject": null,
      "cert_last_result": null
    }
  ]
})"),
            std::string::npos)
      << text;
  // u1 is written before u2 even though u2 came first in the input, because map keys are sorted.
  EXPECT_LT(text.find("\"u1\""), text.find("\"u2\""));
}

TEST(DocumentRead, NestingLimitHoldsForReadValuesOnly) {
  // Nothing in a document nests deeply, so the limit shows in skipped
  // members only as their own well-formedness.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Two hundred nested brackets inside an unknown member read and round-trip.
  EXPECT_EQ(stored<TrojanRuntimeDetail>(R"({"nodes":[],"skipped":)" + deep + "}"), "ok");
  // Dropping one opening bracket leaves 199 to close. `{"nodes":[],"skipped":` is 22 characters,
  // so the 200th ']' lands at column 22 + 199 + 200 = 421, where a comma or brace was expected.
  EXPECT_EQ(stored<TrojanRuntimeDetail>(R"({"nodes":[],"skipped":)" + deep.substr(1) + "}"),
            "expected `,` or `}` at line 1 column 421");
}

}  // namespace
}  // namespace quorb::runtime_detail
