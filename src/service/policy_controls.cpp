// Run-time policy controls: the proxy mode and rule sets pushed to the
// running local proxy and packet runtime, the UDP bridge reset, and the route
// decision for a domain.
#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "service/mobile_service.h"

namespace quorb::service {

namespace {

constexpr std::string_view kServiceSource = "mobile.service";

// Lower-cases the ASCII letters of the trimmed text and maps the word to a mode. Any word not
// listed, including an empty one, falls back to Global, so set_proxy_mode never rejects its text.
// Example: "  BypassLAN " trims to "BypassLAN", lowers to "bypasslan" and yields BypassLan.
policy::ProxyMode mode_of_word(std::string_view text) {
  std::string word(trim_white_space(text));
  for (auto& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (word == "direct") return policy::ProxyMode::Direct;
  if (word == "rule") return policy::ProxyMode::Rule;
  if (word == "bypass_lan" || word == "bypasslan") return policy::ProxyMode::BypassLan;
  if (word == "bypass_cn" || word == "bypasscn") return policy::ProxyMode::BypassCn;
  return policy::ProxyMode::Global;
}

}  // namespace

// The name used in event and log payloads; the return after the switch covers a value outside the
// listed enumerators.
std::string_view proxy_mode_variant_name(policy::ProxyMode mode) {
  switch (mode) {
    case policy::ProxyMode::Global: return "Global";
    case policy::ProxyMode::Rule: return "Rule";
    case policy::ProxyMode::Direct: return "Direct";
    case policy::ProxyMode::BypassLan: return "BypassLan";
    case policy::ProxyMode::BypassCn: return "BypassCn";
  }
  return "Global";
}

Result<policy::ProxyMode, QuorbError> QuorbMobileService::set_proxy_mode(std::string_view text) {
  const policy::ProxyMode mode = mode_of_word(text);
  // A failure to get the operation lock is returned unchanged, before any state is touched.
  auto op = lock_operation(kServiceSource);
  if (!op) return std::unexpected(op.error());
  // Only a Running service passes through SwitchingMode and back; a service in any other state
  // keeps its state.
  const bool was_running = state() == MobileServiceState::Running;
  if (was_running) {
    if (auto s = set_state(MobileServiceState::SwitchingMode); !s) return std::unexpected(s.error());
  }
  bool applied = false;
  // A poisoned or empty slot counts as not running. Each guard lives only through its if
  // statement, so the two runtimes are never locked at the same time.
  if (auto lp = local_proxy_.lock(); !lp.poisoned() && *lp) {
    (*lp)->proxy->policy().set_mode(mode);
    applied = true;
  }
  if (auto pr = packet_runtime_.lock(); !pr.poisoned() && *pr) {
    (*pr)->engine().set_proxy_mode(mode);
    applied = true;
  }
  // When neither runtime took the mode, a Running service is put back to Running before
  // runtime.not_running is returned, so it is not left in SwitchingMode; errors from that restore
  // are ignored.
  if (!applied) {
    if (was_running) (void)set_state(MobileServiceState::Running);
    return std::unexpected(QuorbError::new_owned(
        "runtime.not_running",
        "mobile policy mode hot update requires a running runtime; set proxy_mode in config before start", kServiceSource));
  }
  const std::string name(proxy_mode_variant_name(mode));
  push_event("mobile.policy_mode_changed", {{"mode", name}});
  push_log("info", "mobile policy mode changed", {{"mode", name}});
  // A failure of this final transition is returned even though both runtimes already use the new
  // mode.
  if (was_running) {
    if (auto s = set_state(MobileServiceState::Running); !s) return std::unexpected(s.error());
  }
  return mode;
}

// Follows set_proxy_mode without the state transition: the same set goes to each running runtime,
// and its id is returned on success.
Result<std::string, QuorbError> QuorbMobileService::apply_rule_set(policy::RuleSet set) {
  auto op = lock_operation(kServiceSource);
  if (!op) return std::unexpected(op.error());
  bool applied = false;
  if (auto lp = local_proxy_.lock(); !lp.poisoned() && *lp) {
    (*lp)->proxy->policy().apply_rule_set(set);
    applied = true;
  }
  if (auto pr = packet_runtime_.lock(); !pr.poisoned() && *pr) {
    (*pr)->engine().apply_rule_set(set);
    applied = true;
  }
  if (!applied) {
    return std::unexpected(QuorbError::new_owned(
        "runtime.not_running",
        "mobile rule-set hot update requires a running runtime; put rule_sets in config before start", kServiceSource));
  }
  // Payload values are strings, so the rule count is written as decimal text.
  const std::string rules = std::to_string(set.rules.size());
  push_event("mobile.rule_set_updated", {{"rule_set_id", set.id}, {"rules", rules}});
  push_log("info", "mobile rule set updated", {{"rule_set_id", set.id}, {"rules", rules}});
  return set.id;
}

// Takes no operation lock. A poisoned slot is reported as an error here, while the other controls
// treat poisoning as "not running".
Result<QuorbMobileService::BridgeReset, QuorbError> QuorbMobileService::reset_udp_bridge_cache() {
  auto pr = packet_runtime_.lock();
  if (pr.poisoned()) {
    return std::unexpected(
        QuorbError::new_owned("runtime.lock_poisoned", "packet runtime lock is poisoned", "mobile.packet_runtime"));
  }
  if (*pr) {
    (*pr)->engine().request_udp_bridge_reset();
    // The runtime lock is released before the event and log are pushed, so the ring locks are
    // taken without it held.
    pr.unlock();
    push_event("udp_bridge_reset", {{"accepted", "true"}, {"running", "true"}, {"reason", "connectivity_change"}});
    push_log("info", "mobile UDP bridge cache reset", {{"reason", "connectivity_change"}});
    return BridgeReset{true, true, "connectivity_change"};
  }
  pr.unlock();
  // A missing runtime is not an error: the reset is reported as ignored through a counter, an
  // event and a log.
  stats_->incr("udp_bridge.reset_ignored");
  push_event("udp_bridge_reset",
             {{"accepted", "false"}, {"running", "false"}, {"reason", "packet_runtime_not_running"}});
  push_log("info", "mobile UDP bridge cache reset ignored", {{"reason", "packet_runtime_not_running"}});
  return BridgeReset{false, false, "packet_runtime_not_running"};
}

// Asks the packet runtime engine first, then the local proxy policy, then a fresh engine built
// from configured_policy(). Poisoned slots are skipped like empty ones, so some engine always
// answers.
policy::RouteDecision QuorbMobileService::test_rule(std::string_view domain) {
  policy::RouteQuery query;
  query.domain = std::string(domain);
  if (auto pr = packet_runtime_.lock(); !pr.poisoned() && *pr) return (*pr)->engine().decide(query);
  if (auto lp = local_proxy_.lock(); !lp.poisoned() && *lp) return (*lp)->proxy->policy().decide(query);
  return policy::PolicyEngine(configured_policy()).decide(query);
}

}  // namespace quorb::service
