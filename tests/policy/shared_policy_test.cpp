#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "policy/engine.h"
#include "query_helpers.h"

namespace quorb::policy {
namespace {

using testing::Q;
using M = MatchExpr;

// Every rule and error of generation g carries "g<g>-" in its id, and the
// matching rule routes to outbound "<g>"; a decision mixing generations, or
// carrying a half-built engine, shows up as a mismatch.
RuleSet generation(int g) {
  auto id = [g](const char* what) { return "g" + std::to_string(g) + "-" + what; };
  return RuleSet{"main",
                 {Rule{id("bad-regex"), M::domain_regex("(x"), RuleAction::reject(), true},
                  Rule{id("off"), M::any(), RuleAction::reject(), false},
                  Rule{id("miss"), M::domain_full("other.test"), RuleAction::reject(), true},
                  Rule{id("hit"), M::all_of({M::domain_suffix("example.org"), M::port_range(1, 1024)}),
                       RuleAction::outbound(std::to_string(g)), true},
                  Rule{id("bad-cidr"), M::ip_cidr("1.2.3.4"), RuleAction::reject(), true}}};
}

TEST(SharedPolicy, ReadersSeeWholeRuleSetsWhileUpdatesSwap) {
  constexpr int kGenerations = 300;
  constexpr int kReaders = 6;
  auto policy = std::make_shared<SharedPolicy>(PolicyConfig{
      ProxyMode::Rule, {RuleSet{"first", {}}, generation(0), RuleSet{"last", {}}}, RuleAction::direct()});
  std::atomic<bool> done{false};
  std::atomic<long> decisions{0};
  // Newest generation a reader has decided with, and readers still running
  // (one that fails an assertion leaves early).
  std::atomic<int> newest_seen{0};
  std::atomic<int> readers_running{kReaders};

  // Generation named by an error line: "rule_set=main rule=g<g>-...".
  auto generation_of = [](const std::string& error_line) {
    auto at = error_line.find("rule=g") + 6;
    return std::stoi(error_line.substr(at, error_line.find('-', at) - at));
  };

  auto reader = [&] {
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { --running; }
    } leave{readers_running};
    int last = 0;
    RouteQuery q = Q().domain("www.example.org").port(443);
    while (!done.load(std::memory_order_acquire)) {
      auto d = policy->decide(q);
      ASSERT_EQ(d.compile_errors.size(), 2u);
      int g = generation_of(d.compile_errors[0]);
      std::string prefix = "g" + std::to_string(g) + "-";
      ASSERT_GE(g, last) << "a decision went back to an older rule set";
      last = g;
      ASSERT_TRUE(d.compile_errors[0].starts_with("rule_set=main rule=" + prefix + "bad-regex error="));
      ASSERT_TRUE(d.compile_errors[1].starts_with("rule_set=main rule=" + prefix + "bad-cidr error="));
      if (d.mode == ProxyMode::Global) {
        ASSERT_EQ(d.action, RuleAction::proxy());
        ASSERT_EQ(d.explanation, std::vector<std::string>{"mode=global"});
        ASSERT_FALSE(d.trace);
      } else {
        ASSERT_EQ(d.mode, ProxyMode::Rule);
        ASSERT_EQ(d.action, RuleAction::outbound(std::to_string(g)));
        ASSERT_EQ(d.matched_rule_set_id, "main");
        ASSERT_EQ(d.matched_rule_id, prefix + "hit");
        ASSERT_EQ(d.explanation.at(1), "rule=" + prefix + "hit");
        ASSERT_TRUE(d.trace);
        ASSERT_EQ(d.trace->label, "rule:" + prefix + "hit");
        ASSERT_TRUE(d.trace->matched);
      }
      // What one read lock shows is one whole generation too.
      policy->read([&](const PolicyEngine& e) {
        ASSERT_EQ(e.config().rule_sets.size(), 3u);
        ASSERT_EQ(e.compiled().size(), 3u);
        const auto& rules = e.compiled()[1].rules;
        ASSERT_EQ(rules.size(), 3u);
        const auto& written = e.config().rule_sets[1].rules;
        for (std::size_t i = 0; i < rules.size(); ++i) {
          ASSERT_EQ(rules[i].id, written[i + 1].id);
        }
        ASSERT_EQ(generation_of("rule=" + rules[0].id), generation_of(e.compile_errors()[0]));
      });
      decisions.fetch_add(1, std::memory_order_relaxed);
      int seen = newest_seen.load();
      while (seen < g && !newest_seen.compare_exchange_weak(seen, g)) {
      }
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(reader);
  // Mode flips race the rule-set updates, about one per generation.
  std::thread mode_writer([&] {
    for (int i = 0; !done.load(std::memory_order_acquire); ++i) {
      policy->set_mode(i % 2 == 0 ? ProxyMode::Global : ProxyMode::Rule);
      const int at = newest_seen.load();
      while (newest_seen.load() == at && !done.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    policy->set_mode(ProxyMode::Rule);
  });
  for (int g = 1; g <= kGenerations; ++g) {
    // Each generation is decided with at least once before the next comes.
    while (newest_seen.load() < g - 1 && readers_running.load() == kReaders) std::this_thread::yield();
    policy->apply_rule_set(generation(g));
  }
  done.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  mode_writer.join();

  auto final_decision = policy->decide(Q().domain("example.org").port(80));
  EXPECT_EQ(final_decision.action, RuleAction::outbound(std::to_string(kGenerations)));
  EXPECT_GT(decisions.load(), 0);
  // The set kept its place between the other two.
  policy->read([](const PolicyEngine& e) {
    EXPECT_EQ(e.config().rule_sets.front().id, "first");
    EXPECT_EQ(e.config().rule_sets.back().id, "last");
  });
}

TEST(SharedPolicy, SetModeKeepsCompileErrors) {
  SharedPolicy policy(PolicyConfig{ProxyMode::Rule, {generation(1)}, RuleAction::proxy()});
  policy.set_mode(ProxyMode::Direct);
  auto d = policy.decide(Q().domain("example.org").port(80));
  EXPECT_EQ(d.action, RuleAction::direct());
  EXPECT_EQ(d.explanation, std::vector<std::string>{"mode=direct"});
  EXPECT_EQ(d.compile_errors.size(), 2u);
  EXPECT_EQ(d.mode, ProxyMode::Direct);
}

// Rule sets and a mode set since the start are gone after a replace; the
// new configuration's own errors come with it.
TEST(SharedPolicy, ReplaceInstallsTheWholeConfiguration) {
  SharedPolicy policy(PolicyConfig{ProxyMode::Rule, {RuleSet{"configured", {}}}, RuleAction::proxy()});
  policy.apply_rule_set(generation(1));
  policy.set_mode(ProxyMode::Direct);
  policy.replace(PolicyConfig{ProxyMode::Rule, {RuleSet{"configured", {}}, generation(2)}, RuleAction::reject()});
  policy.read([](const PolicyEngine& e) {
    ASSERT_EQ(e.config().rule_sets.size(), 2u);
    EXPECT_EQ(e.config().rule_sets[1].rules.front().id, "g2-bad-regex");
  });
  auto hit = policy.decide(Q().domain("example.org").port(80));
  EXPECT_EQ(hit.action, RuleAction::outbound("2"));
  EXPECT_EQ(hit.compile_errors.size(), 2u);
  EXPECT_EQ(policy.decide(Q().domain("else.test").port(80)).action, RuleAction::reject());

  policy.replace(PolicyConfig{ProxyMode::Global, {}, RuleAction::direct()});
  auto d = policy.decide(Q().domain("example.org").port(80));
  EXPECT_EQ(d.mode, ProxyMode::Global);
  EXPECT_EQ(d.action, RuleAction::proxy());
  EXPECT_TRUE(d.compile_errors.empty());
  policy.read([](const PolicyEngine& e) { EXPECT_TRUE(e.config().rule_sets.empty()); });
}

}  // namespace
}  // namespace quorb::policy
