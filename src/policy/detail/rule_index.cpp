/*
 * Gives each enabled rule an ordinal in decision order and records it in refs_. A rule whose
 * matcher is made only of DomainFull, DomainSuffix and IpCidr leaves is filed under those leaves
 * in full_, suffix_ or a CIDR bucket. Every other rule goes to rest_, and also to
 * rest_without_domain_ when it can hold without a domain. first_match takes the smallest ordinal
 * among the hash hits, then tests rest ordinals below it in ascending order, so the earliest rule
 * that holds wins.
 */
#include "policy/detail/rule_index.h"

#include <algorithm>

#include "policy/engine.h"

namespace quorb::policy::detail {
namespace {

// False whenever the query has no domain.
bool needs_domain(const CompiledMatcher& m) {
  const auto& ops = m.operands();
  switch (m.kind()) {
    case MatchKind::DomainKeyword:
    case MatchKind::DomainSuffix:
    case MatchKind::DomainFull:
    case MatchKind::DomainRegex:
      return true;
    // An And fails as soon as one operand fails, so a single operand that needs a domain is
    // enough.
    case MatchKind::And:
      return std::any_of(ops.begin(), ops.end(), needs_domain);
    // An Or needs a domain only when no operand can hold without one.
    case MatchKind::Or:
      return std::all_of(ops.begin(), ops.end(), needs_domain);
    default:
      return false;
  }
}

}  // namespace
bool RuleIndex::indexable(const CompiledMatcher& m) const {
  switch (m.kind()) {
    case MatchKind::DomainFull:
    case MatchKind::DomainSuffix:
    case MatchKind::IpCidr:
      return true;
    case MatchKind::Or:
      // An empty Or never holds; indexing its operands adds nothing.
      return std::all_of(m.operands().begin(), m.operands().end(),
                         [this](const CompiledMatcher& op) { return indexable(op); });
    default:
      return false;
  }
}

RuleIndex::Key RuleIndex::masked(std::span<const std::uint8_t> octets, std::uint8_t prefix_len) {
  Key k{};
  std::size_t full = prefix_len / 8;
  std::copy(octets.begin(), octets.begin() + full, k.begin());
  if (unsigned rest = prefix_len % 8; rest != 0) k[full] = octets[full] & static_cast<std::uint8_t>(0xFF << (8 - rest));
  return k;
}

void RuleIndex::add(const CompiledMatcher& m, std::uint32_t ordinal) {
  switch (m.kind()) {
    // Ordinals arrive ascending, so try_emplace keeps the first rule.
    case MatchKind::DomainFull:
      full_.try_emplace(m.text(), ordinal);
      break;
    case MatchKind::DomainSuffix:
      suffix_.try_emplace(m.text(), ordinal);
      break;
    case MatchKind::IpCidr: {
      const auto& net = m.network();
      // There is one bucket per address family and prefix length, so a lookup masks the query once
      // per bucket.
      auto it = std::find_if(cidrs_.begin(), cidrs_.end(), [&](const CidrBucket& b) {
        return b.v4 == net.address.is_v4() && b.prefix_len == net.prefix_len;
      });
      if (it == cidrs_.end()) it = cidrs_.insert(cidrs_.end(), CidrBucket{net.address.is_v4(), net.prefix_len, {}});
      it->networks.try_emplace(masked(net.address.octets(), net.prefix_len), ordinal);
      break;
    }
    default:  // Or
      // Every leaf maps to the Or's own ordinal, so a hit on any operand stands for the whole
      // rule.
      for (const auto& op : m.operands()) add(op, ordinal);
  }
}

RuleIndex::RuleIndex(const std::vector<RuleSet>& written, const std::vector<CompiledRuleSet>& sets) {
  // First written set per id, and within it the first rule per id.
  TextMap first_set;
  for (std::uint32_t s = 0; s < written.size(); ++s) first_set.try_emplace(written[s].id, s);
  std::unordered_map<std::uint32_t, TextMap> first_rule;
  // Builds a set's rule-id map on first use only. Returns nullopt when the set id or the rule id
  // is absent from the written sets.
  auto trace_source = [&](const std::string& set_id,
                          const std::string& rule_id) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    auto set = first_set.find(set_id);
    if (set == first_set.end()) return std::nullopt;
    auto [rules, fresh] = first_rule.try_emplace(set->second);
    if (fresh) {
      const auto& written_rules = written[set->second].rules;
      for (std::uint32_t r = 0; r < written_rules.size(); ++r) rules->second.try_emplace(written_rules[r].id, r);
    }
    auto rule = rules->second.find(rule_id);
    if (rule == rules->second.end()) return std::nullopt;
    return std::pair{set->second, rule->second};
  };

  for (std::uint32_t s = 0; s < sets.size(); ++s) {
    for (std::uint32_t r = 0; r < sets[s].rules.size(); ++r) {
      const auto& rule = sets[s].rules[r];
      if (!rule.enabled) continue;
      // Ordinals count only enabled rules, across all sets in order, so they match indexes into
      // refs_.
      auto ordinal = static_cast<std::uint32_t>(refs_.size());
      refs_.push_back({s, r, trace_source(sets[s].id, rule.id)});
      if (indexable(rule.matcher)) {
        add(rule.matcher, ordinal);
      } else {
        rest_.push_back(ordinal);
        if (!needs_domain(rule.matcher)) rest_without_domain_.push_back(ordinal);
      }
    }
  }
}

std::optional<RuleRef> RuleIndex::first_match(const std::vector<CompiledRuleSet>& sets, const RouteQuery& q) const {
  // refs_.size() marks "no match"; taking the minimum keeps the earliest hit.
  auto best = static_cast<std::uint32_t>(refs_.size());
  auto consider = [&best](const auto& map, const auto& key) {
    if (auto it = map.find(key); it != map.end()) best = std::min(best, it->second);
  };
  if (q.domain) {
    const std::string key = domain_key(*q.domain);
    std::string_view d = key;
    consider(full_, d);
    if (!suffix_.empty()) {
      // The whole name, and the text after each dot.
      consider(suffix_, d);
      // For "a.b.com" this tries "b.com" and "com" after the whole name.
      for (auto dot = d.find('.'); dot != std::string_view::npos; dot = d.find('.', dot + 1)) {
        consider(suffix_, d.substr(dot + 1));
      }
    }
  }
  if (q.ip) {
    for (const auto& b : cidrs_) {
      if (b.v4 == q.ip->is_v4()) consider(b.networks, masked(q.ip->octets(), b.prefix_len));
    }
  }
  for (auto ordinal : q.domain ? rest_ : rest_without_domain_) {
    // Ordinals ascend, so no rule at or after best can come first.
    if (ordinal >= best) break;
    const auto& ref = refs_[ordinal];
    if (sets[ref.set].rules[ref.rule].matcher.matches(q)) {
      best = ordinal;
      break;
    }
  }
  if (best == refs_.size()) return std::nullopt;
  return refs_[best];
}

}  // namespace quorb::policy::detail
