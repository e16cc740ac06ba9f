#pragma once
// JSON forms of the rule vocabulary, read from text or from a parsed value
// with the codecs of the JSON toolkit (json::from_text<T>, json::from_value<T>,
// or Codec<T>::read inside a larger document), and written as generic values.
//
// MatchExpr and RuleAction are externally tagged by variant name: "Any",
// "Proxy", "Direct" and "Reject" as bare strings (or {"Name": null}), the
// others as one-member objects {"Name": payload}. PortRange takes
// {"start": n, "end": m} or [n, m].
#include <vector>

#include "json/record.h"
#include "policy/rules.h"

namespace quorb::json {

template <>
struct Codec<policy::MatchExpr> {
  static Result<policy::MatchExpr> read(TextReader& r);
  static Result<policy::MatchExpr> read(const Value& v);
  static Value to_value(const policy::MatchExpr& e);
  static void write(Writer& w, const policy::MatchExpr& e) { w.value(to_value(e)); }
};

template <>
struct Codec<policy::RuleAction> {
  static Result<policy::RuleAction> read(TextReader& r);
  static Result<policy::RuleAction> read(const Value& v);
  static Value to_value(const policy::RuleAction& a);
  static void write(Writer& w, const policy::RuleAction& a) { w.value(to_value(a)); }
};

}  // namespace quorb::json

namespace quorb::policy {

constexpr auto describe(json::Tag<ProxyMode>) {
  return json::enumeration<ProxyMode>("ProxyMode", "Global", "Rule", "Direct", "BypassLan", "BypassCn");
}

constexpr auto describe(json::Tag<Rule>) {
  return json::record<Rule>("Rule", json::required("id", &Rule::id), json::required("matcher", &Rule::matcher),
                            json::required("action", &Rule::action), json::required("enabled", &Rule::enabled));
}

constexpr auto describe(json::Tag<RuleSet>) {
  return json::record<RuleSet>("RuleSet", json::required("id", &RuleSet::id),
                               json::required("rules", &RuleSet::rules));
}

constexpr auto describe(json::Tag<PolicyConfig>) {
  return json::record<PolicyConfig>("PolicyConfig", json::required("mode", &PolicyConfig::mode),
                                    json::required("rule_sets", &PolicyConfig::rule_sets),
                                    json::required("default_action", &PolicyConfig::default_action));
}

// An array of rule-set objects; object members come out sorted by name.
json::Value rule_sets_to_value(const std::vector<RuleSet>& sets);

}  // namespace quorb::policy
