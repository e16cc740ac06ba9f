/*
 * Compiles a PolicyConfig's rule sets into matchers, indexes them, and answers route queries by
 * mode. A query gets a fixed proxy or direct answer, one of the LAN or CN bypass tests, or the
 * first holding rule with the default action as fallback. PolicyEngine keeps the written config,
 * the compiled sets, the compile error lines and a detail::RuleIndex over both, and each rebuild
 * replaces all of them together. SharedPolicy owns one engine behind mutex_, and update_mutex_
 * lets only one update run at a time. Each update builds a complete new engine from a copy of the
 * config and swaps it in, while set_mode changes the current engine in place under both locks.
 */
#include "policy/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace quorb::policy {
namespace {

// Compiled sets in input order, with one formatted line for each rule that failed to compile.
struct Compiled {
  std::vector<CompiledRuleSet> sets;
  std::vector<std::string> errors;
};

// A set whose rules all fail still appears with no rules, so the positions of compiled sets match
// the written sets; an error line looks like rule_set=ads rule=r3 error=invalid cidr: invalid IP
// address syntax.
Compiled compile_all(const std::vector<RuleSet>& sets) {
  Compiled out;
  out.sets.reserve(sets.size());
  for (const auto& set : sets) {
    CompiledRuleSet cs{set.id, {}};
    cs.rules.reserve(set.rules.size());
    for (const auto& rule : set.rules) {
      auto m = CompiledMatcher::compile(rule.matcher);
      // A failed rule is dropped from its compiled set, so rule positions inside a compiled set
      // can differ from the written ones.
      if (!m) {
        out.errors.push_back(fmt::format("rule_set={} rule={} error={}", set.id, rule.id, m.error().to_string()));
        continue;
      }
      cs.rules.push_back(CompiledRule{rule.id, rule.action, std::move(*m), rule.enabled});
    }
    out.sets.push_back(std::move(cs));
  }
  return out;
}

// Trace of a deciding rule, built from the written rule the index names.
std::optional<MatchTrace> trace_for(const PolicyConfig& config, const detail::RuleRef& hit, const std::string& rule_id,
                                    const RouteQuery& q) {
  // trace_source gives the set and rule positions in config.rule_sets; without it no trace is
  // produced.
  if (!hit.trace_source) return std::nullopt;
  const auto& rule = config.rule_sets[hit.trace_source->first].rules[hit.trace_source->second];
  MatchTrace node{"rule:" + rule_id, false, {}};
  // A disabled rule yields a node with no children and matched left false.
  if (rule.enabled) {
    node.children.push_back(explain_match(rule.matcher, q));
    node.matched = node.children.front().matched;
  }
  return node;
}

}  // namespace

// Linear search by id; only the first set with that id is replaced, and later sets with the same
// id stay as they are.
void upsert_into(std::vector<RuleSet>& sets, RuleSet set) {
  auto it = std::find_if(sets.begin(), sets.end(), [&](const RuleSet& s) { return s.id == set.id; });
  if (it != sets.end()) {
    *it = std::move(set);
  } else {
    sets.push_back(std::move(set));
  }
}

PolicyEngine::PolicyEngine(PolicyConfig config) : config_(std::move(config)) { recompile(); }

// Compiles and indexes into locals and moves them into the members only at the end, so a throw
// while compiling or building the index leaves the previous state in place.
void PolicyEngine::recompile() {
  auto c = compile_all(config_.rule_sets);
  detail::RuleIndex index(config_.rule_sets, c.sets);
  compiled_ = std::move(c.sets);
  compile_errors_ = std::move(c.errors);
  index_ = std::move(index);
}

void PolicyEngine::upsert_rule_set(RuleSet set) {
  // Works on a copy of the rule sets, so the written config changes only after compiling and
  // indexing succeed.
  auto sets = config_.rule_sets;
  upsert_into(sets, std::move(set));
  auto c = compile_all(sets);
  detail::RuleIndex index(sets, c.sets);
  config_.rule_sets = std::move(sets);
  compiled_ = std::move(c.sets);
  compile_errors_ = std::move(c.errors);
  index_ = std::move(index);
}

bool is_local_target(const RouteQuery& q) {
  if (q.ip) {
    auto b = q.ip->octets();
    if (q.ip->is_v4()) {
      if (b[0] == 10 || b[0] == 127) return true;
      if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
      if (b[0] == 192 && b[1] == 168) return true;
    } else {
      // fc00::/7: the top seven bits of the first byte are 1111110, so both fc and fd pass.
      if ((b[0] & 0xFE) == 0xFC) return true;
      // Only ::1: the first fifteen bytes are zero and the last is 1.
      if (std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] == 1) return true;
    }
  }
  // The suffix test is case-sensitive and needs the dot, so a bare "local" or ".LOCAL" does not
  // match.
  return q.domain && q.domain->ends_with(".local");
}

bool is_cn_target(const RouteQuery& q) {
  auto cn = [](const std::string& s) { return ascii_iequal(s, "CN"); };
  return (q.country && cn(*q.country)) || std::any_of(q.geoip_tags.begin(), q.geoip_tags.end(), cn) ||
         std::any_of(q.geosite_tags.begin(), q.geosite_tags.end(), cn);
}

RouteDecision PolicyEngine::decide(const RouteQuery& q) const {
  RouteDecision d;
  d.mode = config_.mode;
  // Every decision carries a copy of the engine's compile errors, whichever mode decided.
  d.compile_errors = compile_errors_;
  // Sets the action and appends one explanation line; when a rule holds, the Rule branch fills its
  // fields directly instead.
  auto set = [&](RuleAction action, const char* line) {
    d.action = std::move(action);
    d.explanation.emplace_back(line);
  };
  switch (config_.mode) {
    case ProxyMode::Global:
      set(RuleAction::proxy(), "mode=global");
      break;
    case ProxyMode::Direct:
      set(RuleAction::direct(), "mode=direct");
      break;
    case ProxyMode::BypassLan:
      if (is_local_target(q)) {
        set(RuleAction::direct(), "mode=bypass_lan matched local target");
      } else {
        set(RuleAction::proxy(), "mode=bypass_lan default proxy");
      }
      break;
    case ProxyMode::BypassCn:
      if (is_cn_target(q)) {
        set(RuleAction::direct(), "mode=bypass_cn matched CN target");
      } else {
        set(RuleAction::proxy(), "mode=bypass_cn default proxy");
      }
      break;
    case ProxyMode::Rule:
      // The first enabled rule, in set order and rule order, that holds.
      if (auto hit = index_.first_match(compiled_, q)) {
        const auto& cs = compiled_[hit->set];
        const auto& rule = cs.rules[hit->rule];
        d.action = rule.action;
        d.explanation.push_back("mode=rule rule_set=" + cs.id);
        d.explanation.push_back("rule=" + rule.id);
        d.matched_rule_id = rule.id;
        d.matched_rule_set_id = cs.id;
        // The trace comes from re-evaluating the written matcher against the query, not from the
        // compiled one.
        d.trace = trace_for(config_, *hit, rule.id, q);
      } else {
        set(config_.default_action, "mode=rule default action");
      }
      break;
  }
  return d;
}

void SharedPolicy::apply_rule_set(RuleSet set) {
  std::lock_guard update(update_mutex_);
  // Only updates replace the engine, and they are serialised: reading it here
  // without the read lock is safe.
  PolicyConfig config = engine_->config();
  upsert_into(config.rule_sets, std::move(set));
  // The new engine is fully built before install, so a throw while building leaves the current
  // engine in force.
  install(std::make_unique<PolicyEngine>(std::move(config)));
}

void SharedPolicy::replace(PolicyConfig config) {
  std::lock_guard update(update_mutex_);
  // The new config wholly replaces the old one, including any mode set through set_mode.
  install(std::make_unique<PolicyEngine>(std::move(config)));
}

void SharedPolicy::install(std::unique_ptr<PolicyEngine> next) {
  // The exclusive lock waits for running decisions and read() calls; after the swap, next holds
  // the old engine.
  std::unique_lock lock(mutex_);
  engine_.swap(next);
  lock.unlock();
  // The old engine is freed here, outside the lock.
}

void SharedPolicy::set_mode(ProxyMode mode) {
  std::lock_guard update(update_mutex_);
  // The mode changes in place on the current engine, and the write lock keeps decide from reading
  // it mid-change.
  std::unique_lock lock(mutex_);
  engine_->set_mode(mode);
}

}  // namespace quorb::policy
