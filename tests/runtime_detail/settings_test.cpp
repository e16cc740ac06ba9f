// Per-protocol node and user settings and the listener ingress, each read
// as a whole document.
#include "runtime_detail/ingress.h"
#include "runtime_detail/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "outcome.h"

namespace quorb::runtime_detail {
namespace {

using testing::read_as_text;

// One table row. The reader is chosen per row, so one parameterised suite can cover many record
// types. The name becomes the gtest case suffix.
struct RecordCase {
  std::string name;
  // Takes the document text and returns the outcome as a string. read_as_text renders a successful
  // read as compact text in declaration order, with every absent member written as null.
  // read_outcome returns only "ok" or the error text.
  std::string (*read)(std::string_view);
  std::string doc;
  std::string expected;  // the record as compact text, or the error
};

// gtest uses this as the generated test name, so names must be unique within an instantiation and
// contain only letters, digits and underscores.
std::string record_case_name(const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; }

// Carries no state; both instantiations below, NodeAndUser and Ingress, share this fixture, and
// their prefixes keep case names apart.
class SettingsTable : public ::testing::TestWithParam<RecordCase> {};

// A whole-string comparison: error rows must match the text exactly, including line and column.
TEST_P(SettingsTable, ReadsOrFailsWithTheExactText) { EXPECT_EQ(GetParam().read(GetParam().doc), GetParam().expected); }

// Each constant fixes the record type of read_as_text, so table rows can name a reader without
// repeating the template argument.
constexpr auto kSsNode = &read_as_text<ShadowsocksNodeConfig>;
constexpr auto kTrojanNode = &read_as_text<TrojanNodeConfig>;
constexpr auto kVlessNode = &read_as_text<VlessNodeConfig>;
constexpr auto kAnyTlsNode = &read_as_text<AnyTlsNodeConfig>;
constexpr auto kVontaNode = &read_as_text<VontaRelayNodeConfig>;
constexpr auto kZephelNode = &read_as_text<ZephelNodeConfig>;
constexpr auto kSsUser = &read_as_text<ShadowsocksUserConfig>;
constexpr auto kTrojanUser = &read_as_text<TrojanUserConfig>;
constexpr auto kVlessUser = &read_as_text<VlessUserConfig>;
constexpr auto kAnyTlsUser = &read_as_text<AnyTlsUserConfig>;
constexpr auto kZephelUser = &read_as_text<ZephelUserConfig>;

// What a Shadowsocks node record renders as when only its two required members, identity_keys and
// traffic_mode, are present: every optional member is written as null, in declaration order.
const std::string kSsNodeEmpty =
    R"({"cipher":null,"password":null,"identity_keys":[],"traffic_mode":"TcpAndUdp","max_tcp_connections":null,)"
    R"("max_udp_associations":null,"max_chunk_payload_bytes":null})";
// The positional array form in SsNodePositional renders to this object; only cipher and
// traffic_mode differ from the empty record.
const std::string kSsNodePositional =
    R"({"cipher":"aes-128-gcm","password":null,"identity_keys":[],"traffic_mode":"TcpOnly","max_tcp_connections":null,)"
    R"("max_udp_associations":null,"max_chunk_payload_bytes":null})";

// A missing field is reported at the closing brace: {"cipher":"c"} is 14 characters, so column 14.
// identity_keys is reported before traffic_mode. A bad value fails at once, before any
// missing-field check (SsNodeLimitTooBig), with the column at the value's last character. Variant
// names are case-sensitive, and the {"UdpOnly":null} object form is also accepted. Integers are
// range-checked (u32 up to 4294967295, u16 up to 65535), while negatives, fractions and quoted
// numbers fail with distinct messages. A repeated member fails, and unknown members are skipped.
// Arrays must have exactly the record's member count.
INSTANTIATE_TEST_SUITE_P(
    NodeAndUser, SettingsTable,
    ::testing::Values(
        RecordCase{"SsNodeComplete", kSsNode, R"({"identity_keys": [], "traffic_mode": "TcpAndUdp"})", kSsNodeEmpty},
        RecordCase{"SsNodeNullCipher", kSsNode, R"({"cipher":null,"identity_keys":[],"traffic_mode":"TcpAndUdp"})",
                   kSsNodeEmpty},
        RecordCase{"SsNodeWithoutEither", kSsNode, R"({"cipher":"c"})", "missing field `identity_keys` at line 1 column 14"},
        RecordCase{"SsNodeWithoutMode", kSsNode,
                   R"({"cipher":"c","password":"p","identity_keys":[],"max_tcp_connections":1,)"
                   R"("max_udp_associations":2,"max_chunk_payload_bytes":3})",
                   "missing field `traffic_mode` at line 1 column 125"},
        RecordCase{"SsNodeModeSnakeCase", kSsNode, R"({"identity_keys":[],"traffic_mode":"tcp_only"})",
                   "unknown variant `tcp_only`, expected one of `TcpOnly`, `UdpOnly`, `TcpAndUdp` at line 1 column 45"},
        RecordCase{"SsNodeModeObjectForm", kSsNode, R"({"identity_keys":[],"traffic_mode":{"UdpOnly":null}})",
                   R"({"cipher":null,"password":null,"identity_keys":[],"traffic_mode":"UdpOnly","max_tcp_connections":null,)"
                   R"("max_udp_associations":null,"max_chunk_payload_bytes":null})"},
        RecordCase{"SsNodeKeysNull", kSsNode, R"({"identity_keys":null,"traffic_mode":"TcpOnly"})",
                   "invalid type: null, expected a sequence at line 1 column 21"},
        RecordCase{"SsNodeLimitMax", kSsNode,
                   R"({"identity_keys":[],"traffic_mode":"TcpOnly","max_tcp_connections":4294967295})",
                   R"({"cipher":null,"password":null,"identity_keys":[],"traffic_mode":"TcpOnly","max_tcp_connections":4294967295,)"
                   R"("max_udp_associations":null,"max_chunk_payload_bytes":null})"},
        RecordCase{"SsNodeLimitTooBig", kSsNode, R"({"max_tcp_connections":4294967296})",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
        RecordCase{"SsNodeLimitNegative", kSsNode, R"({"max_tcp_connections":-1})",
                   "invalid value: integer `-1`, expected u32 at line 1 column 25"},
        RecordCase{"SsNodeLimitFraction", kSsNode, R"({"max_tcp_connections":10.0})",
                   "invalid type: floating point `10.0`, expected u32 at line 1 column 27"},
        RecordCase{"SsNodeLimitText", kSsNode, R"({"max_tcp_connections":"10"})",
                   "invalid type: string \"10\", expected u32 at line 1 column 27"},
        RecordCase{"SsNodeCipherTwice", kSsNode, R"({"cipher":"a","cipher":"a"})",
                   "duplicate field `cipher` at line 1 column 22"},
        RecordCase{"SsNodePositional", kSsNode, R"(["aes-128-gcm", null, [], "TcpOnly", null, null, null])",
                   kSsNodePositional},
        RecordCase{"SsNodePositionalShort", kSsNode, R"(["aes-128-gcm", null, [], "TcpOnly", null, null])",
                   "invalid length 6, expected struct ShadowsocksNodeConfig with 7 elements at line 1 column 48"},
        RecordCase{"SsNodeUnknownMember", kSsNode,
                   R"({"plugin":{"mode":"x"},"identity_keys":[],"traffic_mode":"TcpAndUdp"})", kSsNodeEmpty},
        RecordCase{"TrojanNodeTransportObject", kTrojanNode, R"({"transport":{"type":"ws"}})",
                   "invalid type: map, expected a string at line 1 column 13"},
        RecordCase{"TrojanNodePortMax", &testing::read_outcome<TrojanNodeConfig>, R"({"reality_server_port":65535,"flow":"f"})", "ok"},
        RecordCase{"TrojanNodePortTooBig", kTrojanNode, R"({"reality_server_port":65536})",
                   "invalid value: integer `65536`, expected u16 at line 1 column 28"},
        RecordCase{"TrojanNodeAllowInsecureText", kTrojanNode, R"({"allow_insecure":"true"})",
                   "invalid type: string \"true\", expected a boolean at line 1 column 24"},
        RecordCase{"TrojanNodeShort", kTrojanNode, "[null]",
                   "invalid length 1, expected struct TrojanNodeConfig with 20 elements at line 1 column 6"},
        RecordCase{"VlessNodeShort", kVlessNode, "[]",
                   "invalid length 0, expected struct VlessNodeConfig with 19 elements at line 1 column 2"},
        RecordCase{"VlessNodeNotARecord", kVlessNode, R"("vless")",
                   "invalid type: string \"vless\", expected struct VlessNodeConfig at line 1 column 7"},
        RecordCase{"AnyTlsNodeEmpty", kAnyTlsNode, "{}",
                   R"({"password":null,"sni":null,"allow_insecure":null,"padding_scheme":null,"udp_enabled":null,)"
                   R"("fallback_target":null})"},
        RecordCase{"AnyTlsNodeAllowInsecure", kAnyTlsNode, R"({"allow_insecure":true})",
                   R"({"password":null,"sni":null,"allow_insecure":true,"padding_scheme":null,"udp_enabled":null,)"
                   R"("fallback_target":null})"},
        RecordCase{"VontaNodeShort", kVontaNode, "[null,null,null,null]",
                   "invalid length 4, expected struct VontaRelayNodeConfig with 5 elements at line 1 column 21"},
        RecordCase{"ZephelNodeKeyIdNegative", kZephelNode, R"({"key_id":-7})",
                   "invalid value: integer `-7`, expected u32 at line 1 column 12"},
        RecordCase{"ZephelNodePortTooBig", kZephelNode, R"({"reverse_target_port":70000})",
                   "invalid value: integer `70000`, expected u16 at line 1 column 28"},
        RecordCase{"SsUserEmpty", kSsUser, "{}", "missing field `identity_keys` at line 1 column 2"},
        RecordCase{"SsUserComplete", kSsUser, R"({"identity_keys":[]})",
                   R"({"password":null,"cipher":null,"identity_keys":[],"max_tcp_connections":null,)"
                   R"("max_udp_associations":null,"max_chunk_payload_bytes":null})"},
        RecordCase{"SsUserShort", kSsUser, R"([null,null,[]])",
                   "invalid length 3, expected struct ShadowsocksUserConfig with 6 elements at line 1 column 14"},
        RecordCase{"TrojanUserEmpty", kTrojanUser, "{}", R"({"password":null})"},
        RecordCase{"TrojanUserPasswordTwice", kTrojanUser, R"({"password":"a","password":"b"})",
                   "duplicate field `password` at line 1 column 26"},
        RecordCase{"TrojanUserUnknown", kTrojanUser, R"({"email":"x"})", R"({"password":null})"},
        RecordCase{"VlessUserUuidNumber", kVlessUser, R"({"uuid":12})",
                   "invalid type: integer `12`, expected a string at line 1 column 10"},
        RecordCase{"VlessUserUuidNull", kVlessUser, R"({"uuid":null})", R"({"uuid":null})"},
        RecordCase{"VlessUserEmptyArray", kVlessUser, "[]",
                   "invalid length 0, expected struct VlessUserConfig with 1 element at line 1 column 2"},
        RecordCase{"VlessUserNullSlot", kVlessUser, "[null]", R"({"uuid":null})"},
        RecordCase{"AnyTlsUserEmpty", kAnyTlsUser, "{}", R"({"password":null})"},
        RecordCase{"ZephelUserKeyIdMax", kZephelUser, R"({"key_id":4294967295})",
                   R"({"psk":null,"key_id":4294967295,"ticket_id":null})"},
        RecordCase{"ZephelUserKeyIdTooBig", kZephelUser, R"({"key_id":4294967296})",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        RecordCase{"ZephelUserKeyIdFraction", kZephelUser, R"({"key_id":1.5})",
                   "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
        RecordCase{"ZephelUserKeyIdText", kZephelUser, R"({"key_id":"7"})",
                   "invalid type: string \"7\", expected u32 at line 1 column 13"}),
    record_case_name);

// Readers for the listener ingress and for several records nested in it, so nested rules can be
// tested without wrapping them in a full ingress document.
constexpr auto kIngressSettings = &read_as_text<ListenerIngressConfig>;
constexpr auto kFullCone = &read_as_text<FullConeConfig>;
constexpr auto kForwarder = &read_as_text<TrustedForwarderConfig>;
constexpr auto kCandidate = &read_as_text<SourceSelectionCandidateConfig>;
constexpr auto kRedirect = &read_as_text<SniffRedirectRuleConfig>;

// Every ingress member at its least content, written with spaces after colons and commas.
const std::string kSmallestIngress =
    R"({"trusted_forwarders": {"trusted_peers": [], "allow_loopback": false}, "sniff_redirects": [], )"
    R"("fullcone": {"enabled": false, "idle_ttl_ms": 0}, "source_selection": []})";
// The same record rendered compactly, so the Smallest row checks that reading and rendering keep
// member order and drop whitespace.
const std::string kSmallestIngressText =
    R"({"trusted_forwarders":{"trusted_peers":[],"allow_loopback":false},"sniff_redirects":[],)"
    R"("fullcone":{"enabled":false,"idle_ttl_ms":0},"source_selection":[]})";

// trusted_forwarders must be an object and sniff_redirects a sequence; null is rejected for it,
// with the error at column 88, the end of that null. idle_ttl_ms is required and takes the full
// u64 range but no negatives or fractions. allow_loopback accepts only a real boolean. A candidate
// may omit or null inbound_source, needs priority within u16, and drops unknown members such as
// "comment". A redirect rule needs three positional elements and redirect_host.
INSTANTIATE_TEST_SUITE_P(
    Ingress, SettingsTable,
    ::testing::Values(
        RecordCase{"Smallest", kIngressSettings, kSmallestIngress, kSmallestIngressText},
        RecordCase{"ForwardersAsArray", kIngressSettings,
                   R"({"trusted_forwarders": [{"trusted_peers": [], "allow_loopback": true}]})",
                   "invalid type: map, expected a sequence at line 1 column 24"},
        RecordCase{"ForwardersWithPeer", kForwarder, R"({"trusted_peers": ["10.0.0.1"], "allow_loopback": true})",
                   R"({"trusted_peers":["10.0.0.1"],"allow_loopback":true})"},
        RecordCase{"SniffRedirectsNull", kIngressSettings,
                   R"({"trusted_forwarders":{"trusted_peers":[],"allow_loopback":false},"sniff_redirects":null})",
                   "invalid type: null, expected a sequence at line 1 column 88"},
        RecordCase{"WithoutIdleTtl", kFullCone, R"({"enabled":true})", "missing field `idle_ttl_ms` at line 1 column 16"},
        RecordCase{"IdleTtlMax", kFullCone, R"({"enabled":true,"idle_ttl_ms":18446744073709551615})",
                   R"({"enabled":true,"idle_ttl_ms":18446744073709551615})"},
        RecordCase{"IdleTtlNegative", kFullCone, R"({"enabled":true,"idle_ttl_ms":-1})",
                   "invalid value: integer `-1`, expected u64 at line 1 column 32"},
        RecordCase{"IdleTtlFraction", kFullCone, R"({"enabled":true,"idle_ttl_ms":1.5})",
                   "invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
        RecordCase{"AllowLoopbackNull", kForwarder, R"({"trusted_peers":[],"allow_loopback":null})",
                   "invalid type: null, expected a boolean at line 1 column 41"},
        RecordCase{"AllowLoopbackText", kForwarder, R"({"trusted_peers":[],"allow_loopback":"true"})",
                   "invalid type: string \"true\", expected a boolean at line 1 column 43"},
        RecordCase{"CandidateWithoutInbound", kCandidate, R"({"name":"a","source_ip":"x","priority":1})",
                   R"({"name":"a","source_ip":"x","inbound_source":null,"priority":1})"},
        RecordCase{"CandidateNullInbound", kCandidate,
                   R"({"name":"a","source_ip":"x","inbound_source":null,"priority":1,"comment":"c"})",
                   R"({"name":"a","source_ip":"x","inbound_source":null,"priority":1})"},
        RecordCase{"CandidatePositional", kCandidate, R"(["a","x",null,10])",
                   R"({"name":"a","source_ip":"x","inbound_source":null,"priority":10})"},
        RecordCase{"CandidateWithoutPriority", kCandidate, R"({"name":"a","source_ip":"x"})",
                   "missing field `priority` at line 1 column 28"},
        RecordCase{"CandidatePriorityTooBig", kCandidate, R"({"name":"a","source_ip":"x","priority":65536})",
                   "invalid value: integer `65536`, expected u16 at line 1 column 44"},
        RecordCase{"RedirectTwoTexts", kRedirect, R"(["a","b"])",
                   "invalid length 2, expected struct SniffRedirectRuleConfig with 3 elements at line 1 column 9"},
        RecordCase{"RedirectWithoutHost", kRedirect, R"({"match_suffix":"a","reason":"r"})",
                   "missing field `redirect_host` at line 1 column 33"}),
    record_case_name);

// Positional arrays fill members in declaration order. For the 20-element Trojan node, password is
// first, transport second, allow_insecure tenth, flow twelfth, reality_server_port fourteenth,
// reality_keyshare eighteenth and auth_fail_fallback_target last.
TEST(Settings, SharedTransportMembersLandInTheirSlots) {
  auto trojan = json::from_text<TrojanNodeConfig>(
      R"(["p","ws","h","/p","svc","sni","tls","h2","chrome",true,"ca","flow","ra",443,"k1","k2","sid","x25519",)"
      R"("drop","fb:80"])");
  // Stops here if the read failed, so the later dereferences never touch an error result; the
  // streamed text shows why it failed.
  ASSERT_TRUE(trojan) << trojan.error().to_string();
  EXPECT_EQ(trojan->password, "p");
  EXPECT_EQ(trojan->transport, "ws");
  EXPECT_EQ(trojan->allow_insecure, true);
  EXPECT_EQ(trojan->flow, "flow");
  EXPECT_EQ(trojan->reality_server_port, 443);
  EXPECT_EQ(trojan->reality_keyshare, "x25519");
  EXPECT_EQ(trojan->auth_fail_fallback_target, "fb:80");

  // In the 19-element VLESS node, uuid is first, ten nulls follow, and then flow (12), encryption
  // (13), reality_server_port (15) and reality_keyshare (19).
  auto vless = json::from_text<VlessNodeConfig>(
      R"(["u",null,null,null,null,null,null,null,null,null,null,"xtls","mlkem",null,8443,null,null,null,"k"])");
  ASSERT_TRUE(vless) << vless.error().to_string();
  EXPECT_EQ(vless->uuid, "u");
  EXPECT_EQ(vless->flow, "xtls");
  EXPECT_EQ(vless->encryption, "mlkem");
  EXPECT_EQ(vless->reality_server_port, 8443);
  EXPECT_EQ(vless->reality_keyshare, "k");
  // Rendering follows the same order as the array: flow, encryption, then the null
  // reality_server_addr from the fourteenth slot.
  EXPECT_EQ(json::to_text(*vless).find(R"("flow":"xtls","encryption":"mlkem","reality_server_addr":null)") !=
                std::string::npos,
            true);
}

}  // namespace
}  // namespace quorb::runtime_detail
