#include <gtest/gtest.h>

#include "policy/engine.h"
#include "query_helpers.h"

namespace quorb::policy {
namespace {

using testing::Q;
using M = MatchExpr;
using Strings = std::vector<std::string>;

Rule rule(std::string id, MatchExpr m, RuleAction a, bool enabled = true) {
  return Rule{std::move(id), std::move(m), std::move(a), enabled};
}

PolicyConfig sample(ProxyMode mode) {
  return PolicyConfig{
      mode,
      {RuleSet{"ads",
               {rule("bad-regex", M::domain_regex("(unclosed"), RuleAction::reject()),
                rule("off", M::domain_suffix("example.org"), RuleAction::direct(), false),
                rule("block", M::domain_suffix("ads.example.org"), RuleAction::reject())}},
       RuleSet{"main",
               {rule("ex", M::domain_suffix("example.org"), RuleAction::outbound("hk")),
                rule("dns", M::all_of({M::port_is(53), M::negate(M::country("CN"))}), RuleAction::dns_resolver("doh")),
                rule("bad-cidr", M::ip_cidr("10.0.0.0/33"), RuleAction::direct())}}},
      RuleAction::direct()};
}

const Strings kErrors = {
    "rule_set=ads rule=bad-regex error=invalid regex: missing ): (unclosed",
    "rule_set=main rule=bad-cidr error=invalid cidr: invalid IP address syntax",
};

struct DecisionCase {
  const char* name;
  ProxyMode mode;
  RouteQuery query;
  RuleAction action;
  Strings explanation;
  std::optional<std::string> set_id;
  std::optional<std::string> rule_id;
  std::optional<MatchTrace> trace;
};

TEST(PolicyEngine, DecisionTable) {
  const DecisionCase cases[] = {
      {"global ignores reject rule", ProxyMode::Global, Q().domain("ads.example.org"), RuleAction::proxy(),
       {"mode=global"}, {}, {}, {}},
      {"direct", ProxyMode::Direct, Q().domain("ads.example.org"), RuleAction::direct(), {"mode=direct"}, {}, {}, {}},
      {"rule: disabled skipped, reject wins", ProxyMode::Rule, Q().domain("ads.example.org"), RuleAction::reject(),
       {"mode=rule rule_set=ads", "rule=block"}, "ads", "block",
       MatchTrace{"rule:block", true, {{"domain_suffix:ads.example.org", true, {}}}}},
      {"rule: later set", ProxyMode::Rule, Q().domain("www.example.org"), RuleAction::outbound("hk"),
       {"mode=rule rule_set=main", "rule=ex"}, "main", "ex",
       MatchTrace{"rule:ex", true, {{"domain_suffix:example.org", true, {}}}}},
      {"rule: nested trace", ProxyMode::Rule, Q().domain("x.test").port(53), RuleAction::dns_resolver("doh"),
       {"mode=rule rule_set=main", "rule=dns"}, "main", "dns",
       MatchTrace{"rule:dns", true,
                  {{"AND", true, {{"port:53", true, {}}, {"NOT", true, {{"country:CN", false, {}}}}}}}}},
      {"rule: default", ProxyMode::Rule, Q().domain("other.test").port(53).country("cn"), RuleAction::direct(),
       {"mode=rule default action"}, {}, {}, {}},
      {"bypass_lan local", ProxyMode::BypassLan, Q().ip("192.168.0.1"), RuleAction::direct(),
       {"mode=bypass_lan matched local target"}, {}, {}, {}},
      {"bypass_lan other", ProxyMode::BypassLan, Q().ip("8.8.8.8"), RuleAction::proxy(),
       {"mode=bypass_lan default proxy"}, {}, {}, {}},
      {"bypass_cn country", ProxyMode::BypassCn, Q().country("cn"), RuleAction::direct(),
       {"mode=bypass_cn matched CN target"}, {}, {}, {}},
      {"bypass_cn geoip tag", ProxyMode::BypassCn, Q().geoip({"private", "Cn"}), RuleAction::direct(),
       {"mode=bypass_cn matched CN target"}, {}, {}, {}},
      {"bypass_cn geosite tag", ProxyMode::BypassCn, Q().geosite({"cn"}), RuleAction::direct(),
       {"mode=bypass_cn matched CN target"}, {}, {}, {}},
      {"bypass_cn domain only", ProxyMode::BypassCn, Q().domain("example.cn"), RuleAction::proxy(),
       {"mode=bypass_cn default proxy"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyEngine engine(sample(c.mode));
    auto d = engine.decide(c.query);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.explanation, c.explanation);
    EXPECT_EQ(d.compile_errors, kErrors);
    EXPECT_EQ(d.matched_rule_set_id, c.set_id);
    EXPECT_EQ(d.matched_rule_id, c.rule_id);
    EXPECT_EQ(d.trace, c.trace);
    EXPECT_EQ(d.mode, c.mode);
  }
}

TEST(PolicyEngine, CompiledSetsKeepOrderAndDropFailures) {
  PolicyEngine engine(sample(ProxyMode::Rule));
  ASSERT_EQ(engine.compiled().size(), 2u);
  EXPECT_EQ(engine.compiled()[0].rules.size(), 2u);
  EXPECT_EQ(engine.compiled()[1].rules.size(), 2u);
  // A set whose rules all fail still has its compiled entry.
  PolicyEngine broken(PolicyConfig{ProxyMode::Rule, {RuleSet{"x", {rule("r", M::ip_cidr("?"), RuleAction::reject())}}},
                                   RuleAction::proxy()});
  ASSERT_EQ(broken.compiled().size(), 1u);
  EXPECT_TRUE(broken.compiled()[0].rules.empty());
  EXPECT_EQ(broken.decide(Q().ip("1.1.1.1")).action, RuleAction::proxy());
}

TEST(PolicyEngine, RuleModeWithoutSets) {
  PolicyEngine engine(PolicyConfig{ProxyMode::Rule, {}, RuleAction::reject()});
  auto d = engine.decide(Q().domain("a"));
  EXPECT_EQ(d.action, RuleAction::reject());
  EXPECT_EQ(d.explanation, Strings{"mode=rule default action"});
  EXPECT_TRUE(d.compile_errors.empty());
}

TEST(PolicyEngine, UpsertReplacesInPlaceOrAppends) {
  PolicyConfig cfg{ProxyMode::Rule,
                   {RuleSet{"a", {rule("a1", M::domain_full("x"), RuleAction::outbound("a"))}},
                    RuleSet{"b", {rule("b1", M::ip_cidr("bad"), RuleAction::outbound("b"))}},
                    RuleSet{"c", {rule("c1", M::any(), RuleAction::outbound("c"))}}},
                   RuleAction::proxy()};
  PolicyEngine engine(cfg);
  EXPECT_EQ(engine.compile_errors().size(), 1u);
  // Replacing the faulty middle set clears its error and keeps its place.
  engine.upsert_rule_set(RuleSet{"b", {rule("b2", M::domain_full("y"), RuleAction::outbound("b"))}});
  EXPECT_TRUE(engine.compile_errors().empty());
  ASSERT_EQ(engine.config().rule_sets.size(), 3u);
  EXPECT_EQ(engine.config().rule_sets[1].rules[0].id, "b2");
  EXPECT_EQ(engine.decide(Q().domain("y")).action, RuleAction::outbound("b"));
  EXPECT_EQ(engine.decide(Q().domain("z")).action, RuleAction::outbound("c"));
  // A new id goes last, behind the catch-all.
  engine.upsert_rule_set(RuleSet{"d", {rule("d1", M::domain_full("z"), RuleAction::outbound("d"))}});
  EXPECT_EQ(engine.config().rule_sets.back().id, "d");
  EXPECT_EQ(engine.decide(Q().domain("z")).action, RuleAction::outbound("c"));
}

TEST(PolicyEngine, RepeatedIdsTraceTheFirstRuleOfThatId) {
  PolicyEngine engine(PolicyConfig{ProxyMode::Rule,
                                   {RuleSet{"s",
                                            {rule("same", M::any(), RuleAction::reject(), false),
                                             rule("same", M::domain_full("x"), RuleAction::outbound("o"))}}},
                                   RuleAction::proxy()});
  auto d = engine.decide(Q().domain("x"));
  EXPECT_EQ(d.action, RuleAction::outbound("o"));
  EXPECT_EQ(d.matched_rule_id, "same");
  EXPECT_EQ(d.trace, (MatchTrace{"rule:same", false, {}}));
}

TEST(PolicyEngine, BadRegexListedInEveryMode) {
  PolicyConfig cfg{ProxyMode::Global, {RuleSet{"s", {rule("r", M::domain_regex("(a"), RuleAction::reject())}}},
                   RuleAction::proxy()};
  for (auto mode : {ProxyMode::Global, ProxyMode::Rule, ProxyMode::Direct, ProxyMode::BypassLan, ProxyMode::BypassCn}) {
    cfg.mode = mode;
    auto d = PolicyEngine(cfg).decide(Q().domain("a"));
    ASSERT_EQ(d.compile_errors.size(), 1u);
    EXPECT_TRUE(d.compile_errors[0].starts_with("rule_set=s rule=r error=invalid regex: "));
    EXPECT_EQ(d.action, mode == ProxyMode::Direct ? RuleAction::direct() : RuleAction::proxy());
  }
}

TEST(PolicyEngine, LocalTargets) {
  const std::pair<RouteQuery, bool> cases[] = {
      {Q().ip("10.0.0.1"), true},          {Q().ip("127.0.0.1"), true},
      {Q().ip("172.16.0.1"), true},        {Q().ip("172.31.255.255"), true},
      {Q().ip("172.32.0.1"), false},       {Q().ip("172.15.0.1"), false},
      {Q().ip("192.168.0.1"), true},       {Q().ip("192.169.0.1"), false},
      {Q().ip("169.254.1.1"), false},      {Q().ip("100.64.0.1"), false},
      {Q().ip("0.0.0.0"), false},          {Q().ip("255.255.255.255"), false},
      {Q().ip("224.0.0.1"), false},        {Q().ip("::1"), true},
      {Q().ip("::"), false},               {Q().ip("fd00::1"), true},
      {Q().ip("fc00::1"), true},           {Q().ip("fe80::1"), false},
      {Q().ip("::ffff:192.168.1.1"), false}, {Q().domain("printer.local"), true},
      {Q().domain("printer.LOCAL"), false},  {Q().domain("local"), false},
      {Q().ip("8.8.8.8").domain("nas.local"), true},
  };
  for (const auto& [q, local] : cases) {
    SCOPED_TRACE(q.ip ? q.ip->to_string() : *q.domain);
    EXPECT_EQ(is_local_target(q), local);
  }
}

}  // namespace
}  // namespace quorb::policy
