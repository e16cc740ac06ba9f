/*
 * Tests PolicyEngine decisions in each ProxyMode against a sample config that mixes good, disabled
 * and uncompilable rules. Each decision is checked for its action, explanation lines, compile
 * errors, matched set and rule ids and match trace. Further tests cover what compilation keeps,
 * upserting rule sets in place or at the end, repeated rule ids and is_local_target. A second
 * block generates random configs and queries and requires the engine's answer to match a plain
 * first-match walk over every enabled rule, with the trace taken from the first rule of the
 * matched id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "policy/engine.h"
#include "query_helpers.h"

namespace quorb::policy {
namespace {

using testing::Q;
using M = MatchExpr;
using Strings = std::vector<std::string>;

// The enabled flag defaults to true, so only rules that must be skipped pass false.
Rule rule(std::string id, MatchExpr m, RuleAction a, bool enabled = true) {
  return Rule{std::move(id), std::move(m), std::move(a), enabled};
}

PolicyConfig sample(ProxyMode mode) {
  // In "ads", a rule that fails to compile is followed by a disabled rule and a reject rule for
  // ads.example.org. "main" has a suffix rule, a port-53-and-not-CN rule and a /33 CIDR that
  // cannot compile. Nothing matched falls to direct.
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

// These messages follow config order and must appear in every decision, whatever the mode.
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
  // Empty when no rule decided the result, for example when a mode or the default action decided
  // it.
  std::optional<std::string> set_id;
  std::optional<std::string> rule_id;
  std::optional<MatchTrace> trace;
};

TEST(PolicyEngine, DecisionTable) {
  // In the "rule: default" case, country "cn" makes NOT(country:CN) false, which shows the country
  // match ignores case. Port 53 alone is then not enough. In BypassCn, a .cn domain with no
  // country or tag is proxied.
  const DecisionCase cases[] = {
      {"global ignores reject rule", ProxyMode::Global, Q().domain("ads.example.org"), RuleAction::proxy(),
       {"mode=global"}, {}, {}, {}},
      {"direct", ProxyMode::Direct, Q().domain("ads.example.org"), RuleAction::direct(), {"mode=direct"}, {}, {}, {}},
      {"rule: disabled skipped, reject wins", ProxyMode::Rule, Q().domain("ads.example.org"), RuleAction::reject(),
       {"mode=rule rule_set=ads", "rule=block"}, "ads", "block",
       MatchTrace{"rule:block", true, {{"domain_suffix:ads.example.org", true, {}}}}},
      {"rule: case and one trailing dot do not count", ProxyMode::Rule, Q().domain("ADS.Example.ORG."),
       RuleAction::reject(), {"mode=rule rule_set=ads", "rule=block"}, "ads", "block",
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
    // Each case builds a new engine, so the compile errors come from construction alone.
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
  // Each set keeps its two rules that compile. The disabled rule in "ads" still counts, and the
  // failing ones are dropped.
  EXPECT_EQ(engine.compiled()[0].rules.size(), 2u);
  EXPECT_EQ(engine.compiled()[1].rules.size(), 2u);
  // A set whose rules all fail still has its compiled entry.
  PolicyEngine broken(PolicyConfig{ProxyMode::Rule, {RuleSet{"x", {rule("r", M::ip_cidr("?"), RuleAction::reject())}}},
                                   RuleAction::proxy()});
  ASSERT_EQ(broken.compiled().size(), 1u);
  EXPECT_TRUE(broken.compiled()[0].rules.empty());
  // With no compiled rules the engine falls back to the config's default action.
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
  // The one error comes from the "bad" CIDR in set b.
  EXPECT_EQ(engine.compile_errors().size(), 1u);
  // Replacing the faulty middle set clears its error and keeps its place.
  engine.upsert_rule_set(RuleSet{"b", {rule("b2", M::domain_full("y"), RuleAction::outbound("b"))}});
  EXPECT_TRUE(engine.compile_errors().empty());
  ASSERT_EQ(engine.config().rule_sets.size(), 3u);
  EXPECT_EQ(engine.config().rule_sets[1].rules[0].id, "b2");
  EXPECT_EQ(engine.decide(Q().domain("y")).action, RuleAction::outbound("b"));
  // "z" is matched by the any() rule in set c.
  EXPECT_EQ(engine.decide(Q().domain("z")).action, RuleAction::outbound("c"));
  // A new id goes last, behind the catch-all.
  engine.upsert_rule_set(RuleSet{"d", {rule("d1", M::domain_full("z"), RuleAction::outbound("d"))}});
  EXPECT_EQ(engine.config().rule_sets.back().id, "d");
  // "d" sits after c's catch-all, so "z" still resolves to c.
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
  // The disabled first rule is traced as unmatched with no children, even though the second rule
  // of that id decided the result.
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
    // Only Direct mode gives direct. In the other modes the uncompilable rule never matches and
    // "a" is not a local target, so each falls to proxy.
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
    // Each case sets an IP or a domain, so dereferencing the domain is reached only when it is
    // present.
    SCOPED_TRACE(q.ip ? q.ip->to_string() : *q.domain);
    EXPECT_EQ(is_local_target(q), local);
  }
}

}  // namespace
}  // namespace quorb::policy

namespace quorb::policy {
namespace {

// The engine's lookup tables must pick the rule that a plain walk over all
// enabled rules in order picks, with the trace of the first rule of that id.
class RandomPolicy {
 public:
  explicit RandomPolicy(unsigned seed) : rng_(seed) {}

  // Below depth 2 the choice covers all 12 kinds, including the combinators. At depth 2 only the 8
  // leaf kinds remain, so no tree goes deeper than three levels. Port ranges may have the low end
  // above the high end, and case 9 is an empty any_of.
  MatchExpr expr(int depth = 0) {
    switch (pick(depth < 2 ? 12 : 8)) {
      case 0: return M::domain_full(domain());
      case 1: return M::domain_suffix(pick(5) == 0 ? "." + label() : suffix());
      case 2: return M::ip_cidr(cidr());
      case 3: return M::domain_keyword(label().substr(0, 2));
      case 4: return M::domain_regex("^" + label() + "\\.");
      case 5: return M::port_range(static_cast<std::uint16_t>(pick(100)), static_cast<std::uint16_t>(pick(100)));
      case 6: return M::country(pick(2) ? "CN" : "us");
      case 7: return M::ip_cidr(pick(4) == 0 ? "bad" : cidr());
      case 8: return M::any_of({expr(depth + 1), expr(depth + 1)});
      case 9: return M::any_of({});
      case 10: return M::all_of({expr(depth + 1), expr(depth + 1)});
      default: return M::negate(expr(depth + 1));
    }
  }

  PolicyConfig config() {
    PolicyConfig cfg{ProxyMode::Rule, {}, RuleAction::proxy()};
    // Set ids are only "set0" and "set1", and rule ids only r0 to r19, so duplicate ids are
    // common. Each rule's outbound name is its index in the set, and three in four rules are
    // enabled.
    for (int s = 0, sets = 1 + static_cast<int>(pick(3)); s < sets; ++s) {
      RuleSet set{"set" + std::to_string(pick(2)), {}};
      for (int r = 0, n = static_cast<int>(pick(30)); r < n; ++r) {
        set.rules.push_back(Rule{"r" + std::to_string(pick(20)), expr(), RuleAction::outbound(std::to_string(r)),
                                 pick(4) != 0});
      }
      cfg.rule_sets.push_back(std::move(set));
    }
    return cfg;
  }

  RouteQuery query() {
    RouteQuery q;
    if (pick(4) != 0) q.domain = pick(3) == 0 ? label() : pick(2) ? label() + "." + domain() : domain();
    // Half the queries carry an IP, one in three of them IPv6. IPv4 addresses fall inside the
    // 10.x.y.7 space that cidr() draws from.
    if (pick(2) == 0) q.ip = *IpAddress::parse(pick(3) == 0 ? "2001:db8::" + std::to_string(pick(3)) : ipv4());
    if (pick(2) == 0) q.port = static_cast<std::uint16_t>(pick(100));
    if (pick(2) == 0) q.country = "cn";
    return q;
  }

 private:
  // This draws uniformly from 0 to n - 1, so n must be at least 1.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
  // There are only 12 possible labels (4 first letters times 3 second letters), so generated
  // domains, suffixes and keywords often overlap.
  std::string label() { return std::string(1, static_cast<char>('a' + pick(4))) + static_cast<char>('a' + pick(3)); }
  std::string suffix() { return pick(2) ? label() : label() + "." + label(); }
  std::string domain() { return pick(2) ? label() + "." + suffix() : suffix(); }
  std::string ipv4() { return "10." + std::to_string(pick(3)) + "." + std::to_string(pick(3)) + ".7"; }
  std::string cidr() {
    if (pick(4) == 0) return "2001:db8::/" + std::to_string(120 + pick(9));
    // Prefixes of 8, 16, 20, 24 or 32 bits around 10.x.y.7, or a 2001:db8:: prefix of 120 to 128
    // bits.
    return ipv4() + "/" + std::to_string(std::array{8, 16, 24, 32, 20}[pick(5)]);
  }
  std::mt19937 rng_;
};

// Compiles each rule anew, skips rules that are disabled or fail to compile, and returns the first
// match in set order, then rule order.
std::optional<std::pair<const RuleSet*, const Rule*>> walk_all(const PolicyConfig& cfg, const RouteQuery& q) {
  for (const auto& set : cfg.rule_sets) {
    for (const auto& rule : set.rules) {
      auto m = CompiledMatcher::compile(rule.matcher);
      if (rule.enabled && m && m->matches(q)) return std::pair{&set, &rule};
    }
  }
  return std::nullopt;
}

TEST(PolicyEngine, LookupTablesAgreeWithAWalkOverAllRules) {
  // A fixed seed makes any failing round reproducible.
  RandomPolicy gen(20240611);
  int hits = 0;
  for (int round = 0; round < 300; ++round) {
    auto cfg = gen.config();
    PolicyEngine engine(cfg);
    for (int i = 0; i < 40; ++i) {
      auto q = gen.query();
      auto d = engine.decide(q);
      auto expected = walk_all(cfg, q);
      ASSERT_EQ(d.matched_rule_id.has_value(), expected.has_value()) << "round " << round;
      if (!expected) continue;
      ++hits;
      const auto& [set, rule] = *expected;
      ASSERT_EQ(d.action, rule->action);
      ASSERT_EQ(d.matched_rule_set_id, set->id);
      ASSERT_EQ(d.matched_rule_id, rule->id);
      // Sets may share an id, so the trace comes from the first set with the matched set's id.
      // That set need not be the one that matched.
      const auto& first_set = *std::find_if(cfg.rule_sets.begin(), cfg.rule_sets.end(),
                                            [&](const RuleSet& s) { return s.id == set->id; });
      auto first_rule = std::find_if(first_set.rules.begin(), first_set.rules.end(),
                                     [&](const Rule& r) { return r.id == rule->id; });
      // If that first set has no rule with the matched id, the decision must carry no trace.
      if (first_rule == first_set.rules.end()) {
        ASSERT_FALSE(d.trace);
      } else if (!first_rule->enabled) {
        ASSERT_EQ(d.trace, (MatchTrace{"rule:" + rule->id, false, {}}));
      } else {
        // Otherwise the trace root takes its matched flag from explain_match on the first rule of
        // that id, with that explanation as its only child.
        ASSERT_EQ(d.trace, (MatchTrace{"rule:" + rule->id, explain_match(first_rule->matcher, q).matched,
                                       {explain_match(first_rule->matcher, q)}}));
      }
    }
  }
  // This guards against generators so sparse that almost no query matches a rule and the
  // comparisons prove little.
  EXPECT_GT(hits, 1000);
}

}  // namespace
}  // namespace quorb::policy
