/*
 * Checks how WorkingSet and its nested records read JSON. Each record has a known good base kept
 * as a Members list. with() changes or adds members, or drops one whose new value is empty, and
 * object() writes the list out as a JSON object, so each row alters one thing against a document
 * that otherwise reads. Table rows compare read_outcome, which gives "ok" or the error text with
 * its position. The later tests read through from_json and check fields, compare the array and
 * object forms, and call the lower-level readers on a json::TextReader.
 */
#include "runtime_detail/working_set.h"

#include <gtest/gtest.h>

#include <string>

#include "outcome.h"

namespace quorb::runtime_detail {
namespace {

using testing::Case;
using testing::Members;
using testing::object;
using testing::read_outcome;
using testing::with;

// A policy with only mode, rule_sets and default_action, and no rule sets.
const std::string kPolicy = R"({"mode":"Rule","rule_sets":[],"default_action":"Direct"})";
// Listener ingress with every member given and every feature off; the node base embeds it whole.
const std::string kIngress =
    R"({"trusted_forwarders":{"trusted_peers":[],"allow_loopback":false},"sniff_redirects":[],)"
    R"("fullcone":{"enabled":false,"idle_ttl_ms":0},"source_selection":[]})";

// A node whose lists and maps are empty and that has no protocol block; rows add or drop members
// against it, such as listen_port or trojan.
const Members kNode = {{"node_id", R"("n1")"},     {"transport_stack", "[]"}, {"listener_ingress", kIngress},
                       {"settings", "{}"},         {"sources", "[]"},         {"field_sources", "{}"},
                       {"diffs", "[]"}};
// A user with empty credentials and settings; the protocol blocks such as zephel are left out.
const Members kUser = {{"node_id", R"("n1")"}, {"user_id", R"("u1")"}, {"credentials", "{}"}, {"settings", "{}"},
                       {"sources", "[]"},      {"field_sources", "{}"}, {"diffs", "[]"}};
// The set most rows start from: seven members with empty lists and no control_plane_revision or
// tun_session, which Minimal reads as it is.
const Members kSet = {{"instance_id", R"("i1")"},      {"state_store_path", R"("/var/s")"},
                      {"client_policy", kPolicy},      {"client_rule_sources", "[]"},
                      {"control_plane_outbounds", "[]"}, {"nodes", "[]"},
                      {"users", "[]"}};
// A rule source with only failure_count among its tracking members; SourceWithoutFailureCount
// shows the others cannot stand in for it.
const Members kRuleSource = {{"id", R"("r1")"},
                             {"rule_set", R"({"id":"s","rules":[]})"},
                             {"origin", R"("Inline")"},
                             {"failure_count", "0"}};
const Members kOutbound = {
    {"tag", R"("o1")"}, {"protocol", R"("x")"}, {"settings", "{}"}, {"advanced_features", "[]"}};
// A TUN session base; routes empty, so route rows supply their own list.
const Members kTun = {{"name", R"("t0")"}, {"mtu", "1500"}, {"dns_servers", "[]"}, {"routes", "[]"}};

// Each value is pasted in raw, so a value can carry extra members after it, as NodesTwice does
// with `[],"nodes":[]` to repeat a member.
std::string set_with(const Members& changes) { return object(with(kSet, changes)); }
// Changes one record from its base and places it in the set as the only element of the named list.
std::string one(const std::string& list_member, const Members& base, const Members& changes) {
  return set_with({{list_member, "[" + object(with(base, changes)) + "]"}});
}
std::string node_with(const Members& changes) { return one("nodes", kNode, changes); }
std::string user_with(const Members& changes) { return one("users", kUser, changes); }
std::string source_with(const Members& changes) { return one("client_rule_sources", kRuleSource, changes); }
std::string outbound_with(const Members& changes) { return one("control_plane_outbounds", kOutbound, changes); }
// tun_session is a single record rather than a list, so the changed record goes in without
// brackets.
std::string tun_with(const Members& changes) { return set_with({{"tun_session", object(with(kTun, changes))}}); }
// Builds the policy from its three members rather than from kPolicy, so a change of "" can drop
// one of them, as PolicyWithoutRuleSets does.
std::string policy_with(const Members& changes) {
  return set_with({{"client_policy", object(with({{"mode", R"("Rule")"},
                                                 {"rule_sets", "[]"},
                                                 {"default_action", R"("Direct")"}},
                                                changes))}});
}

// Not-matchers nested `levels` deep inside the first rule of the policy: the
// set, policy, rule-set list, rule set, rule list and rule take six levels.
std::string nested_matcher(int levels) {
  std::string matcher = R"("Any")";
  // Each pass wraps the previous text, so levels 2 gives {"Not":{"Not":"Any"}}.
  for (int i = 0; i < levels; ++i) matcher = R"({"Not":)" + matcher + "}";
  return policy_with(
      {{"rule_sets", R"([{"id":"s","rules":[{"id":"r","matcher":)" + matcher + R"(,"action":"Proxy","enabled":true}]}])"}});
}

// The nine values in declaration order.
const std::string kPositional =
    R"(["i1","/var/s",null,{"mode":"Rule","rule_sets":[],"default_action":"Direct"},[],null,[],[],[]])";

class WorkingSetTable : public ::testing::TestWithParam<Case> {};

// read_outcome reduces a read to "ok" or the error text, so a success row does not pin down the
// value read; the TEST blocks below check fields.
TEST_P(WorkingSetTable, ReadsOrFailsWithTheExactText) {
  EXPECT_EQ(read_outcome<WorkingSet>(GetParam().doc), GetParam().expected);
}

// Numbers are bounded by their type: 2^64 is read as a float, -1 and 7.0 fail for u64, and u32 and
// u16 stop at 4294967295 and 65535. Strings are not taken as numbers, nor numbers as strings.
// Names and variants are case-exact, and a one-member object holding null is a second variant
// form. A member seen twice fails, even after a null. Unknown members are skipped at each level
// tried. The array form needs exactly nine values. Nesting fails at 128 levels, though not inside
// a skipped member.
INSTANTIATE_TEST_SUITE_P(
    Document, WorkingSetTable,
    ::testing::Values(
        Case{"EmptyObject", "{}", "missing field `instance_id` at line 1 column 2"},
        Case{"Minimal", set_with({}), "ok"},
        Case{"RevisionMax", set_with({{"control_plane_revision", "18446744073709551615"}}), "ok"},
        Case{"RevisionTwoTo64", set_with({{"control_plane_revision", "18446744073709551616"}}),
             "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 242"},
        Case{"RevisionNegative", set_with({{"control_plane_revision", "-1"}}),
             "invalid value: integer `-1`, expected u64 at line 1 column 224"},
        Case{"RevisionWithPoint", set_with({{"control_plane_revision", "7.0"}}),
             "invalid type: floating point `7.0`, expected u64 at line 1 column 225"},
        Case{"RevisionAsString", set_with({{"control_plane_revision", R"("10")"}}),
             "invalid type: string \"10\", expected u64 at line 1 column 226"},
        Case{"StorePathNotText", set_with({{"state_store_path", "5"}}),
             "invalid type: integer `5`, expected path string at line 1 column 40"},
        Case{"UnknownMembersEverywhere",
             object(with(kSet, {{"comment", R"({"a":[1,{"b":null}]})"},
                                {"client_policy", R"({"x":1,"mode":"Rule","rule_sets":[],"default_action":"Direct"})"}})),
             "ok"},
        Case{"NodesTwice", set_with({{"users", R"([],"nodes":[])"}}),
             "duplicate field `nodes` at line 1 column 204"},
        Case{"ModeLowerCase", policy_with({{"mode", R"("global")"}}),
             "unknown variant `global`, expected one of `Global`, `Rule`, `Direct`, `BypassLan`, `BypassCn` at line 1 "
             "column 80"},
        Case{"ModeObjectForm", policy_with({{"mode", R"({"BypassCn":null})"}}), "ok"},
        Case{"ModeNull", policy_with({{"mode", "null"}}), "expected value at line 1 column 73"},
        Case{"PolicyWithoutRuleSets", policy_with({{"rule_sets", ""}}),
             "missing field `rule_sets` at line 1 column 105"},
        Case{"Positional", kPositional, "ok"},
        Case{"PositionalEight", R"(["i1","/var/s",null,{"mode":"Rule","rule_sets":[],"default_action":"Direct"},[],null,[],[]])",
             "invalid length 8, expected struct WorkingSet with 9 elements at line 1 column 91"},
        Case{"PositionalTen", R"(["i1","/var/s",null,{"mode":"Rule","rule_sets":[],"default_action":"Direct"},[],null,[],[],[],[]])",
             "trailing characters at line 1 column 95"},
        Case{"NotARecord", "true", "invalid type: boolean `true`, expected struct WorkingSet at line 1 column 4"},
        Case{"FollowedByText", set_with({}) + " {}", "trailing characters at line 1 column 199"},
        Case{"Depth127", nested_matcher(121), "ok"},
        Case{"Depth128", nested_matcher(122), "recursion limit exceeded at line 1 column 979"},
        Case{"Depth128InSkippedMember",
             set_with({{"skipped", std::string(128, '[') + std::string(128, ']')}}), "ok"},
        // Managed rule sets.
        Case{"SourceMinimal", source_with({}), "ok"},
        Case{"SourceWithoutFailureCount",
             source_with({{"failure_count", ""}, {"source", R"("s")"}, {"revision", R"("r")"},
                          {"signature", R"("g")"}, {"last_synced_at_unix_ms", "1"}, {"next_poll_at_unix_ms", "2"},
                          {"last_error", R"("e")"}}),
             "missing field `failure_count` at line 1 column 319"},
        Case{"OriginSnakeCase", source_with({{"origin", R"("remote_url")"}}),
             "unknown variant `remote_url`, expected one of `Inline`, `LocalFile`, `RemoteUrl` at line 1 column 209"},
        Case{"OriginObjectForm", source_with({{"origin", R"({"LocalFile":null})"}}), "ok"},
        Case{"FailureCountMax", source_with({{"failure_count", "4294967295"}}), "ok"},
        Case{"FailureCountTooBig", source_with({{"failure_count", "4294967296"}}),
             "invalid value: integer `4294967296`, expected u32 at line 1 column 232"},
        Case{"FailureCountNegative", source_with({{"failure_count", "-3"}}),
             "invalid value: integer `-3`, expected u32 at line 1 column 224"},
        Case{"SourcePositional",
             set_with({{"client_rule_sources", R"([["r1",{"id":"s","rules":[]},"RemoteUrl",null,null,null,null,null,3,null]])"}}),
             "ok"},
        Case{"RuleSetFault", source_with({{"rule_set", R"({"id":"s"})"}}),
             "missing field `rules` at line 1 column 176"},
        // Outbounds.
        Case{"TransportLowerCase", outbound_with({{"transport", R"("tcp")"}}),
             "unknown variant `tcp`, expected `Tcp` or `Udp` at line 1 column 254"},
        Case{"TransportNull", outbound_with({{"transport", "null"}}), "ok"},
        Case{"SettingsNumber", outbound_with({{"settings", R"({"a":5})"}}),
             "invalid type: integer `5`, expected a string at line 1 column 217"},
        Case{"SettingsNull", outbound_with({{"settings", "null"}}),
             "invalid type: null, expected a map at line 1 column 215"},
        // Nodes.
        Case{"NodeMinimal", node_with({}), "ok"},
        Case{"NodePortMax", node_with({{"listen_port", "65535"}}), "ok"},
        Case{"NodePortTooBig", node_with({{"listen_port", "65536"}}),
             "invalid value: integer `65536`, expected u16 at line 1 column 471"},
        Case{"NodeWithoutDiffs", node_with({{"diffs", ""}, {"server_type", R"("vless")"}, {"vless", "{}"}}),
             "missing field `diffs` at line 1 column 474"},
        Case{"NodeIdInCapitals", node_with({{"node_id", ""}, {"NODE_ID", R"("n1")"}}),
             "missing field `node_id` at line 1 column 452"},
        Case{"NodeProtocolRepeatedAfterNull", node_with({{"trojan", R"(null,"trojan":{})"}}),
             "duplicate field `trojan` at line 1 column 474"},
        Case{"NodeSettingsNotText", node_with({{"settings", R"({"k":true})"}}),
             "invalid type: boolean `true`, expected a string at line 1 column 415"},
        Case{"NodeProtocolFault", node_with({{"anytls", R"({"udp_enabled":"yes"})"}}),
             "invalid type: string \"yes\", expected a boolean at line 1 column 481"},
        Case{"NodeIngressFault", node_with({{"listener_ingress", "null"}}),
             "invalid type: null, expected struct ListenerIngressConfig at line 1 column 244"},
        // Users.
        Case{"UserMinimal", user_with({}), "ok"},
        Case{"UserWithoutCredentials", user_with({{"credentials", ""}}),
             "missing field `credentials` at line 1 column 283"},
        Case{"UserCredentialsNull", user_with({{"credentials", "null"}}),
             "invalid type: null, expected a map at line 1 column 244"},
        Case{"UserZephelRepeated", user_with({{"zephel", R"({},"zephel":null)"}}),
             "duplicate field `zephel` at line 1 column 320"},
        Case{"UserVontaRelayIsUnknown", user_with({{"vontarelay", R"({"password":5})"}}), "ok"},
        // TUN session.
        Case{"TunNull", set_with({{"tun_session", "null"}}), "ok"},
        Case{"TunMtuMax", tun_with({{"mtu", "65535"}}), "ok"},
        Case{"TunMtuTooBig", tun_with({{"mtu", "65536"}}),
             "invalid value: integer `65536`, expected u16 at line 1 column 235"},
        Case{"TunMtuNegative", tun_with({{"mtu", "-1"}}),
             "invalid value: integer `-1`, expected u16 at line 1 column 232"},
        Case{"TunRouteWithoutInclude", tun_with({{"routes", R"([{"cidr":"10.0.0.0/8"}])"}}),
             "missing field `include` at line 1 column 283"},
        Case{"TunRoutePositional", tun_with({{"routes", R"([["10.0.0.0/8",true]])"},
                                              {"ifindex", "4"}}),
             "ok"}),
    testing::case_name);

TEST(WorkingSet, MinimalSetHasNothingOptional) {
  auto ws = WorkingSet::from_json(set_with({}));
  ASSERT_TRUE(ws) << ws.error().to_string();
  EXPECT_EQ(ws->instance_id, "i1");
  EXPECT_EQ(ws->state_store_path, "/var/s");
  EXPECT_FALSE(ws->control_plane_revision);
  EXPECT_FALSE(ws->tun_session);
  EXPECT_EQ(ws->client_policy.mode, policy::ProxyMode::Rule);
  EXPECT_EQ(ws->client_policy.default_action, policy::RuleAction::direct());
  EXPECT_TRUE(ws->nodes.empty());
  EXPECT_TRUE(ws->users.empty());
  // Null is the same as leaving the members out; the array form reads alike.
  auto nulls = WorkingSet::from_json(set_with({{"control_plane_revision", "null"}, {"tun_session", "null"}}));
  // The array form holds the same nine values, with nulls in the places of the two optional
  // members.
  auto positional = WorkingSet::from_json(kPositional);
  ASSERT_TRUE(nulls && positional);
  EXPECT_EQ(*nulls, *ws);
  EXPECT_EQ(*positional, *ws);
}

// Reads a set full of values that look doubtful, and they come back as given: the largest u64
// revision, a listen_addr that is not an address, an IPv4 text containing 300, and a user whose
// node_id matches no node.
TEST(WorkingSet, KeepsWhatItReads) {
  auto ws = WorkingSet::from_json(set_with(
      {{"control_plane_revision", "18446744073709551615"},
       {"client_policy", R"({"mode":{"BypassCn":null},"rule_sets":[],"default_action":"Proxy"})"},
       {"control_plane_outbounds",
        "[" + object(with(kOutbound, {{"transport", R"("Udp")"}, {"settings", R"({"k":"1","k":"2","a":"x"})"}})) + "]"},
       {"nodes", "[" + object(with(kNode, {{"trojan", R"({"password":"p"})"}, {"vless", R"({"uuid":"u"})"},
                                            {"shadowsocks", "null"}, {"listen_addr", R"("not an address")"}})) +
                     "]"},
       {"users", "[" + object(with(kUser, {{"node_id", R"("elsewhere")"}, {"zephel", "null"}})) + "]"},
       {"tun_session", object(with(kTun, {{"ipv4_addr", R"("300.1.1.1")"}, {"routes", R"([["::/0",false]])"}}))}}));
  ASSERT_TRUE(ws) << ws.error().to_string();
  EXPECT_EQ(ws->control_plane_revision, 18446744073709551615u);
  EXPECT_EQ(ws->client_policy.mode, policy::ProxyMode::BypassCn);
  ASSERT_EQ(ws->control_plane_outbounds.size(), 1u);
  EXPECT_EQ(ws->control_plane_outbounds[0].transport, OutboundTransport::Udp);
  // The settings held "k" twice; the last value wins and the map holds its keys in sorted order.
  EXPECT_EQ(ws->control_plane_outbounds[0].settings, (StringMap{{"a", "x"}, {"k", "2"}}));
  ASSERT_EQ(ws->nodes.size(), 1u);
  const auto& node = ws->nodes[0];
  ASSERT_TRUE(node.trojan && node.vless);
  EXPECT_EQ(node.trojan->password, "p");
  EXPECT_EQ(node.vless->uuid, "u");
  // A protocol given as null reads as absent, next to the ones given as objects.
  EXPECT_FALSE(node.shadowsocks);
  EXPECT_EQ(node.listen_addr, "not an address");
  ASSERT_EQ(ws->users.size(), 1u);
  EXPECT_EQ(ws->users[0].node_id, "elsewhere");
  EXPECT_FALSE(ws->users[0].zephel);
  ASSERT_TRUE(ws->tun_session);
  EXPECT_EQ(ws->tun_session->ipv4_addr, "300.1.1.1");
  // The route came in array form, cidr first and include second.
  EXPECT_EQ(ws->tun_session->routes, (std::vector<TunRoute>{{"::/0", false}}));
}

// The object form leaves out the tracking members that the array form gives as null, and both read
// to equal values.
TEST(WorkingSet, ManagedRuleSetReadsAlikeInBothForms) {
  auto object_form = WorkingSet::from_json(source_with(
      {{"origin", R"("RemoteUrl")"}, {"failure_count", "3"}, {"last_synced_at_unix_ms", "null"}}));
  auto array_form = WorkingSet::from_json(
      set_with({{"client_rule_sources", R"([["r1",{"id":"s","rules":[]},"RemoteUrl",null,null,null,null,null,3,null]])"}}));
  ASSERT_TRUE(object_form && array_form);
  EXPECT_EQ(*object_form, *array_form);
  const auto& source = object_form->client_rule_sources.at(0);
  EXPECT_EQ(source.origin, ManagedRuleSetSource::RemoteUrl);
  EXPECT_EQ(source.failure_count, 3u);
  EXPECT_FALSE(source.last_synced_at_unix_ms || source.source || source.last_error);
}

// These readers work on a json::TextReader, and their error messages carry no line and column,
// unlike the texts in the tables.
TEST(ConfigReaders, StringMapAndRuleSetList) {
  json::TextReader map_text(R"({"b":"1","a":"2","b":"3"} [)");
  // read_string_map stops after the object, so the " [" after it is left unread and causes no
  // failure; the repeated "b" keeps "3".
  EXPECT_EQ(read_string_map(map_text).value(), (StringMap{{"a", "2"}, {"b", "3"}}));
  // As the next element of an array as well.
  json::TextReader null_text("null");
  EXPECT_EQ(read_string_map(null_text).error().message, "invalid type: null, expected a map");

  json::TextReader list_text(R"([{"id":"a","rules":[]},{"id":"b","rules":[]}])");
  auto list = read_rule_set_list(list_text);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, "b");
  json::TextReader object_text("{}");
  // A map where a list is expected fails before any element is read.
  EXPECT_EQ(read_rule_set_list(object_text).error().message, "invalid type: map, expected a sequence");
  json::TextReader bad_element(R"([{"id":"a","rules":[]},{"id":"b"}])");
  // A fault in one element fails the whole list with that element's message.
  EXPECT_EQ(read_rule_set_list(bad_element).error().message, "missing field `rules`");

  EXPECT_EQ(missing_field_rule_sets().message, "missing field `rule_sets`");
}

}  // namespace
}  // namespace quorb::runtime_detail
