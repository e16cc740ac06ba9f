/*
 * Checks the JSON forms of match expressions, rule actions, proxy modes, rules, rule sets and
 * policy configs. Each input is read both from text and from a parsed value, and the two results
 * or error messages are compared. Enum-like types read from a bare variant name or a single-key
 * map. Structs read from an object, with members in any order and unknown ones skipped, or from a
 * positional array. Further tests cover the nesting budget in RuleSet::from_json, trailing text,
 * very deep parsed values, and rule sets written to values that read back equal.
 */
#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "policy/rules_json.h"

namespace quorb::policy {
namespace {

using M = MatchExpr;

// Reads T from text and from the parsed value of the same text.
template <class T>
std::pair<json::Result<T>, json::Result<T>> read_both(std::string_view text) {
  // The text is parsed once up front for the value path, while from_text reads the same text on
  // its own.
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  // If parsing failed, the value half carries the parse error so both halves keep the same type.
  return {json::from_text<T>(text), value ? json::from_value<T>(*value) : json::Result<T>(fail(value.error()))};
}

// Unit variants like Any may be a string or a map to null. PortRange takes a two-element array, or
// an object with start and end that ignores extra members. Contents are not checked while reading,
// so a bad CIDR and an inverted range read fine.
TEST(RulesJson, MatcherForms) {
  const std::pair<const char*, MatchExpr> cases[] = {
      {R"("Any")", M::any()},
      {R"({"Any": null})", M::any()},
      {R"({"DomainKeyword": "goo"})", M::domain_keyword("goo")},
      {R"({"DomainSuffix": "example.org"})", M::domain_suffix("example.org")},
      {R"({"DomainFull": "a.example.org"})", M::domain_full("a.example.org")},
      {R"({"DomainRegex": "^a\\.b$"})", M::domain_regex("^a\\.b$")},
      {R"({"IpCidr": "not a cidr"})", M::ip_cidr("not a cidr")},
      {R"({"Port": 0})", M::port_is(0)},
      {R"({"Port": 65535})", M::port_is(65535)},
      {R"({"PortRange": [80, 443]})", M::port_range(80, 443)},
      {R"({"PortRange": {"end": 443, "start": 80, "note": [1, {}]}})", M::port_range(80, 443)},
      {R"({"PortRange": [500, 100]})", M::port_range(500, 100)},
      {R"({"Country": "CN"})", M::country("CN")},
      {R"({"GeoSite": "ads"})", M::geosite("ads")},
      {R"({"GeoIp": "private"})", M::geoip("private")},
      {R"({"Process": "curl"})", M::process("curl")},
      {R"({"App": "com.example"})", M::app("com.example")},
      {R"({"InboundSource": "tun"})", M::inbound_source("tun")},
      {R"({"And": []})", M::all_of({})},
      {R"({"Or": ["Any", {"Port": 53}]})", M::any_of({M::any(), M::port_is(53)})},
      {R"({"Not": "Any"})", M::negate(M::any())},
      {R"({"Not": {"And": [{"Not": {"Country": "CN"}}]}})", M::negate(M::all_of({M::negate(M::country("CN"))}))},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto [from_text, from_value] = read_both<MatchExpr>(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
    ASSERT_TRUE(from_value.has_value()) << from_value.error().to_string();
    EXPECT_EQ(*from_text, expected);
    EXPECT_EQ(*from_value, expected);
    // The written form reads back to the same value.
    auto written = json::dump(json::to_value(expected));
    EXPECT_EQ(json::from_text<MatchExpr>(written), expected) << written;
  }
}

struct ErrorCase {
  const char* text;
  const char* text_error;   // reading JSON text
  const char* value_error;  // reading the parsed value
};

// Runs each case through both paths and requires both to fail with the given messages.
template <class T>
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [from_text, from_value] = read_both<T>(c.text);
    ASSERT_FALSE(from_text.has_value());
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_text.error().to_string(), c.text_error);
    EXPECT_EQ(from_value.error().to_string(), c.value_error);
  }
}

// The shared tail of the unknown-variant messages for MatchExpr.
constexpr const char* kMatchNames =
    "one of `Any`, `DomainKeyword`, `DomainSuffix`, `DomainFull`, `DomainRegex`, `IpCidr`, `Port`, `PortRange`, "
    "`Country`, `GeoSite`, `GeoIp`, `Process`, `App`, `InboundSource`, `And`, `Or`, `Not`";

TEST(RulesJson, MatcherErrors) {
  // Column 7 in {"Nope": 1} is the closing quote of the key, and column 5 in "any" is its closing
  // quote: where reading stopped.
  const std::string unknown = std::string("unknown variant `Nope`, expected ") + kMatchNames;
  const std::string unknown_text = unknown + " at line 1 column 7";
  const std::string lower_any = std::string("unknown variant `any`, expected ") + kMatchNames;
  const std::string lower_any_text = lower_any + " at line 1 column 5";
  // Variant names are case-sensitive, and a variant that carries data cannot be a bare string. A
  // map needs exactly one key, and ports must be integers from 0 to 65535. A map with the wrong
  // number of keys, or a value that is neither string nor map, shows only "expected value" from
  // text, while the value path names the problem.
  expect_errors<MatchExpr>({
      {R"("DomainSuffix")", "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Not")", "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"("PortRange")", "invalid type: unit variant, expected struct variant",
       "invalid type: unit variant, expected struct variant"},
      {R"({"Nope": 1})", unknown_text.c_str(), unknown.c_str()},
      {R"("any")", lower_any_text.c_str(), lower_any.c_str()},
      {R"({"Any": 1})", "invalid type: integer `1`, expected unit at line 1 column 9",
       "invalid type: integer `1`, expected unit"},
      {R"({"Any": null, "Port": 1})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {R"({"Port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14",
       "invalid value: integer `65536`, expected u16"},
      {R"({"Port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11",
       "invalid value: integer `-1`, expected u16"},
      {R"({"Port": 8.5})", "invalid type: floating point `8.5`, expected u16 at line 1 column 12",
       "invalid type: floating point `8.5`, expected u16"},
      {R"({"PortRange": [80]})", "invalid length 1, expected struct variant MatchExpr::PortRange with 2 elements at line 1 column 18",
       "invalid length 1, expected struct variant MatchExpr::PortRange with 2 elements"},
      {R"({"PortRange": [80, 443, 1]})", "trailing characters at line 1 column 25",
       "invalid length 3, expected fewer elements in array"},
      {R"({"PortRange": {"start": 1}})", "missing field `end` at line 1 column 26", "missing field `end`"},
      {R"({"PortRange": {"start": 1, "end": 70000}})", "invalid value: integer `70000`, expected u16 at line 1 column 39",
       "invalid value: integer `70000`, expected u16"},
      {R"({"PortRange": 5})", "invalid type: integer `5`, expected struct variant MatchExpr::PortRange at line 1 column 15",
       "invalid type: integer `5`, expected struct variant MatchExpr::PortRange"},
      {R"({"And": "Any"})", "invalid type: string \"Any\", expected a sequence at line 1 column 13",
       "invalid type: string \"Any\", expected a sequence"},
      {R"({"DomainFull": null})", "invalid type: null, expected a string at line 1 column 19",
       "invalid type: null, expected a string"},
  });
}

// Actions and modes use the same variant forms as matchers.
TEST(RulesJson, ActionsModesRulesAndSets) {
  const std::pair<const char*, RuleAction> actions[] = {
      {R"("Proxy")", RuleAction::proxy()},
      {R"({"Direct": null})", RuleAction::direct()},
      {R"("Reject")", RuleAction::reject()},
      {R"({"DnsResolver": "doh"})", RuleAction::dns_resolver("doh")},
      {R"({"Outbound": "hk-1"})", RuleAction::outbound("hk-1")},
  };
  for (const auto& [text, expected] : actions) {
    auto [t, v] = read_both<RuleAction>(text);
    EXPECT_EQ(t, expected) << text;
    EXPECT_EQ(v, expected) << text;
  }
  auto [mode_t, mode_v] = read_both<ProxyMode>(R"({"BypassCn": null})");
  EXPECT_EQ(mode_t, ProxyMode::BypassCn);
  EXPECT_EQ(mode_v, ProxyMode::BypassCn);

  // Both forms below must read to this rule. The object carries an extra member with nested data
  // that is skipped, and the array follows id, matcher, action, enabled order.
  const Rule expected_rule{"r", M::any(), RuleAction::proxy(), true};
  for (const char* text : {R"({"id": "r", "matcher": "Any", "action": "Proxy", "enabled": true, "extra": [1, {"x": 2}]})",
                           R"(["r", "Any", "Proxy", true])"}) {
    auto [t, v] = read_both<Rule>(text);
    EXPECT_EQ(t, expected_rule) << text;
    EXPECT_EQ(v, expected_rule) << text;
  }

  // Object members may come in any order, and the nested rule set uses the array form.
  auto [cfg_t, cfg_v] = read_both<PolicyConfig>(
      R"({"default_action": {"Outbound": "x"}, "rule_sets": [["s", []]], "mode": "BypassLan"})");
  const PolicyConfig expected_cfg{ProxyMode::BypassLan, {RuleSet{"s", {}}}, RuleAction::outbound("x")};
  EXPECT_EQ(cfg_t, expected_cfg);
  EXPECT_EQ(cfg_v, expected_cfg);

  expect_errors<RuleAction>({
      {R"("Outbound")", "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"("proxy")",
       "unknown variant `proxy`, expected one of `Proxy`, `Direct`, `Reject`, `DnsResolver`, `Outbound` at line 1 column 7",
       "unknown variant `proxy`, expected one of `Proxy`, `Direct`, `Reject`, `DnsResolver`, `Outbound`"},
  });
  expect_errors<ProxyMode>({
      {R"("bypass_lan")",
       "unknown variant `bypass_lan`, expected one of `Global`, `Rule`, `Direct`, `BypassLan`, `BypassCn` at line 1 column 12",
       "unknown variant `bypass_lan`, expected one of `Global`, `Rule`, `Direct`, `BypassLan`, `BypassCn`"},
  });
  // The array form needs all four fields. With three elements it fails on length; with five, text
  // reports trailing characters while a value reports an invalid length.
  expect_errors<Rule>({
      {R"({"id": "r", "matcher": "Any", "action": "Proxy"})", "missing field `enabled` at line 1 column 48",
       "missing field `enabled`"},
      {R"({"id": "r", "matcher": "DomainSuffix", "action": "Proxy", "enabled": true})",
       "invalid type: unit variant, expected newtype variant at line 1 column 37",
       "invalid type: unit variant, expected newtype variant"},
      {R"(["r", "Any", "Proxy"])", "invalid length 3, expected struct Rule with 4 elements at line 1 column 21",
       "invalid length 3, expected struct Rule with 4 elements"},
      {R"(["r", "Any", "Proxy", true, 1])", "trailing characters at line 1 column 29",
       "invalid length 5, expected fewer elements in array"},
      {R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 13",
       "invalid type: integer `1`, expected a boolean"},
  });
  expect_errors<RuleSet>({
      {R"(["s"])", "invalid length 1, expected struct RuleSet with 2 elements at line 1 column 5",
       "invalid length 1, expected struct RuleSet with 2 elements"},
      {R"({"id": "s"})", "missing field `rules` at line 1 column 11", "missing field `rules`"},
  });
  // The positional order is mode, rule sets and default action, so two elements fall one short.
  expect_errors<PolicyConfig>({
      {R"(["Rule", []])", "invalid length 2, expected struct PolicyConfig with 3 elements at line 1 column 12",
       "invalid length 2, expected struct PolicyConfig with 3 elements"},
      {R"({"mode": "Rule", "default_action": "Proxy"})", "missing field `rule_sets` at line 1 column 43",
       "missing field `rule_sets`"},
  });
  // From text a repeated member is seen; a parsed value keeps the later one.
  auto dup = json::from_text<Rule>(R"({"id": "a", "id": "b"})");
  ASSERT_FALSE(dup);
  // Column 16 is the closing quote of the second "id" key, where the repeat is noticed.
  EXPECT_EQ(dup.error().to_string(), "duplicate field `id` at line 1 column 16");
}

// Builds a one-rule set whose matcher is Any wrapped in depth Not objects. Each Not adds one open
// object while reading.
std::string nested_not_rule_set(int depth) {
  std::string m = "\"Any\"";
  for (int i = 0; i < depth; ++i) m = "{\"Not\":" + m + "}";
  return R"({"id":"s","rules":[{"id":"r","matcher":)" + m + R"(,"action":"Proxy","enabled":true}]})";
}

// 124 Not levels plus the three outer ones make exactly 127, and 125 goes one past.
TEST(RulesJson, RuleSetFromJsonBudgetAndTrailingText) {
  // The set object, the rules array and the rule object take three of the
  // 127 levels that may be open at once.
  auto at_limit = RuleSet::from_json(nested_not_rule_set(124));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().to_string();
  const MatchExpr* e = &at_limit->rules[0].matcher;
  int depth = 0;
  // Walking down the Not chain confirms that all 124 levels were kept.
  for (; e->kind == MatchKind::Not; e = &e->operands[0]) ++depth;
  EXPECT_EQ(depth, 124);

  auto past = RuleSet::from_json(nested_not_rule_set(125));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().to_string(), "recursion limit exceeded at line 1 column 908");

  std::string deep_and = R"({"id":"s","rules":[{"id":"r","matcher":)";
  // Each step opens an object and an array and never closes them, so reading stops on depth before
  // the missing closers matter. Only the start of the message is checked.
  for (int i = 0; i < 200; ++i) deep_and += R"({"And":[)";
  auto and_past = RuleSet::from_json(deep_and);
  ASSERT_FALSE(and_past.has_value());
  EXPECT_TRUE(and_past.error().to_string().starts_with("recursion limit exceeded at line 1 column "));

  // A second value after the first is refused. Column 26 is where the second object begins.
  auto two_values = RuleSet::from_json(R"({"id": "s", "rules": []} {"id": "t", "rules": []})");
  ASSERT_FALSE(two_values.has_value());
  EXPECT_EQ(two_values.error().to_string(), "trailing characters at line 1 column 26");
  // Blanks, tabs and line breaks after the value are accepted.
  auto blanks = RuleSet::from_json("{\"id\": \"s\", \"rules\": []}  \n\t\r\n");
  ASSERT_TRUE(blanks.has_value());

  // Repeated ids are not the reader's concern.
  auto repeated = RuleSet::from_json(
      R"({"id": "s", "rules": [["r", "Any", "Proxy", true], ["r", {"Port": 1}, "Reject", false]]})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->rules.size(), 2u);
}

// The value is built 5000 Not levels deep directly, without text, so only the reader's own depth
// guard can stop it.
TEST(RulesJson, ParsedValuesDeeperThanTheBudgetFailCleanly) {
  json::Value v = "Any";
  for (int i = 0; i < 5000; ++i) v = json::Value{{"Not", std::move(v)}};
  auto r = json::from_value<MatchExpr>(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded");
  // The guard is given back: a shallow read afterwards works.
  EXPECT_TRUE(json::from_value<MatchExpr>(json::Value{{"Not", "Any"}}).has_value());
}

TEST(RulesJson, WrittenRuleSetsReadBack) {
  // The sets cover nested And, Not and Or, actions that carry data, a disabled rule, and empty set
  // and rule ids.
  const std::vector<RuleSet> sets = {
      RuleSet{"a",
              {Rule{"r1", M::all_of({M::domain_suffix("x.org"), M::negate(M::port_range(1, 1023))}),
                    RuleAction::outbound("hk"), true},
               Rule{"r2", M::any_of({M::ip_cidr("10.0.0.0/8"), M::port_is(53), M::any()}),
                    RuleAction::dns_resolver("doh"), false}}},
      RuleSet{"", {Rule{"", M::geoip("CN"), RuleAction::reject(), true}}},
  };
  auto value = rule_sets_to_value(sets);
  // Rule members are written with their keys sorted, and PortRange as an object with end before
  // start.
  EXPECT_EQ(json::dump(value[1]),
            R"({"id":"","rules":[{"action":"Reject","enabled":true,"id":"","matcher":{"GeoIp":"CN"}}]})");
  EXPECT_EQ(json::dump(value[0]["rules"][0]["matcher"]["And"][1]),
            R"({"Not":{"PortRange":{"end":1023,"start":1}}})");
  // Reading back as a vector from the value, and each set from its own dumped text, must both give
  // the original sets.
  auto back = json::from_value<std::vector<RuleSet>>(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sets);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(RuleSet::from_json(json::dump(value[i])), sets[i]);
  }
}

}  // namespace
}  // namespace quorb::policy
