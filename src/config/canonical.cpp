// The canonical JSON of a mobile configuration input: every record member by
// member in declaration order, compact, straight into one buffer.
#include "config/mobile_config.h"

namespace quorb::config {
namespace {

// Writes a matcher as the bare string "Any" for the catch-all kind, otherwise as a one-member
// object keyed by the kind's name; And, Or and Not recurse, so nesting follows the expression's
// depth.
void write_matcher(json::Writer& w, const policy::MatchExpr& e) {
  using policy::MatchKind;
  if (e.kind == MatchKind::Any) {
    w.string_value("Any");
    return;
  }
  w.begin_object();
  w.key(policy::name_of(e.kind));
  switch (e.kind) {
    case MatchKind::Port: w.uint_value(e.port); break;
    // Writes start before end in this fixed order, which the digest depends on.
    case MatchKind::PortRange:
      w.begin_object();
      w.key("start");
      w.uint_value(e.port);
      w.key("end");
      w.uint_value(e.port_end);
      w.end_object();
      break;
    case MatchKind::And:
    case MatchKind::Or:
      w.begin_array();
      for (const auto& op : e.operands) write_matcher(w, op);
      w.end_array();
      break;
    // Only the first operand is written; a Not with no operands becomes null rather than being
    // dropped.
    case MatchKind::Not:
      if (e.operands.empty()) {
        w.null_value();
      } else {
        write_matcher(w, e.operands.front());
      }
      break;
    // Every other kind keeps its payload in text and is written as a string.
    default: w.string_value(e.text); break;
  }
  w.end_object();
}

// An action with no payload is its bare kind name; otherwise it becomes a one-member object
// mapping the kind name to the action's name.
void write_action(json::Writer& w, const policy::RuleAction& a) {
  if (!a.has_payload()) {
    w.string_value(policy::name_of(a.kind));
    return;
  }
  w.begin_object();
  w.key(policy::name_of(a.kind));
  w.string_value(a.name);
  w.end_object();
}

}  // namespace

// Both read overloads use the generic list codec; only writing is custom.
json::Result<RuleSetListCodec::List> RuleSetListCodec::read(const json::Value& v) {
  return json::Codec<List>::read(v);
}

json::Result<RuleSetListCodec::List> RuleSetListCodec::read(json::TextReader& r) { return json::Codec<List>::read(r); }

// This goes through the policy's generic conversion, so its member order can differ from write's.
json::Value RuleSetListCodec::to_value(const List& sets) { return policy::rule_sets_to_value(sets); }

// The order is fixed: each set is id then rules, and each rule is id, matcher, action, enabled.
// Reordering here changes every config digest.
void RuleSetListCodec::write(json::Writer& w, const List& sets) {
  w.begin_array();
  for (const auto& set : sets) {
    w.begin_object();
    w.key("id");
    w.string_value(set.id);
    w.key("rules");
    w.begin_array();
    for (const auto& rule : set.rules) {
      w.begin_object();
      w.key("id");
      w.string_value(rule.id);
      w.key("matcher");
      write_matcher(w, rule.matcher);
      w.key("action");
      write_action(w, rule.action);
      w.key("enabled");
      w.bool_value(rule.enabled);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

// rule_sets is described with RuleSetListCodec; this text is what parse_mobile_config hashes, so
// its output must stay stable.
std::string QuorbMobileConfigInput::to_canonical_json() const { return json::to_text(*this); }

}  // namespace quorb::config
