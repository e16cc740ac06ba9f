#pragma once
// The policy engine: one routing policy in compiled form answering route
// decisions, and SharedPolicy, the engine behind a reader-writer lock.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <vector>

#include "policy/detail/rule_index.h"
#include "policy/detail/rw_lock.h"
#include "policy/explain.h"
#include "policy/matcher.h"
#include "policy/rules.h"

namespace quorb::policy {

struct CompiledRule {
  std::string id;
  RuleAction action;
  CompiledMatcher matcher;
  bool enabled = true;
};

struct CompiledRuleSet {
  std::string id;
  std::vector<CompiledRule> rules;  // without the rules that failed to compile
};

struct RouteDecision {
  RuleAction action;
  std::vector<std::string> explanation;
  std::vector<std::string> compile_errors;
  std::optional<std::string> matched_rule_id;
  std::optional<std::string> matched_rule_set_id;
  std::optional<MatchTrace> trace;
  ProxyMode mode = ProxyMode::Rule;
};

class PolicyEngine {
 public:
  // Never fails: rules that do not compile are listed in compile_errors().
  explicit PolicyEngine(PolicyConfig config);

  // Rebuilds the compiled sets and the error lines from config().
  void recompile();
  // Replaces the first set with the same id in place, or appends it; then
  // recompiles everything. On failure (out of memory) the engine is unchanged.
  void upsert_rule_set(RuleSet set);
  void set_mode(ProxyMode mode) { config_.mode = mode; }

  RouteDecision decide(const RouteQuery& q) const;

  const PolicyConfig& config() const { return config_; }
  const std::vector<CompiledRuleSet>& compiled() const { return compiled_; }
  const std::vector<std::string>& compile_errors() const { return compile_errors_; }

 private:
  PolicyConfig config_;
  std::vector<CompiledRuleSet> compiled_;
  std::vector<std::string> compile_errors_;
  detail::RuleIndex index_;
};

// Replaces the first set whose id equals set.id byte for byte, or appends.
void upsert_into(std::vector<RuleSet>& sets, RuleSet set);

// Private (10/8, 172.16/12, 192.168/16), loopback (127/8, ::1) and fc00::/7
// addresses; without such an address, domains ending in ".local".
bool is_local_target(const RouteQuery& q);
// Country, a GeoIP tag or a GeoSite tag equal to "CN" ignoring ASCII case.
bool is_cn_target(const RouteQuery& q);

// An engine shared by the sessions and tasks of one component (hold it by
// std::shared_ptr). Decisions run in parallel under the read lock; an update
// builds the new engine aside and swaps it in whole under the write lock, so
// a decision sees the old policy or the new one, never a mixture, and a
// failed update leaves the old engine in force.
class SharedPolicy {
 public:
  explicit SharedPolicy(PolicyConfig config) : engine_(std::make_unique<PolicyEngine>(std::move(config))) {}
  SharedPolicy(const SharedPolicy&) = delete;
  SharedPolicy& operator=(const SharedPolicy&) = delete;

  void apply_rule_set(RuleSet set);
  void set_mode(ProxyMode mode);
  // The whole policy from config: rule sets and a mode set since are dropped.
  void replace(PolicyConfig config);

  RouteDecision decide(const RouteQuery& q) const {
    std::shared_lock lock(mutex_);
    return engine_->decide(q);
  }
  // Runs f(const PolicyEngine&) under the read lock; f must not call back
  // into this SharedPolicy.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const PolicyEngine&>(*engine_));
  }

 private:
  // Swaps next in under the write lock; update_mutex_ is held.
  void install(std::unique_ptr<PolicyEngine> next);

  mutable detail::RwLock mutex_;  // lets a waiting update in before new readers
  std::mutex update_mutex_;  // one update at a time; held while building
  std::unique_ptr<PolicyEngine> engine_;
};

}  // namespace quorb::policy
