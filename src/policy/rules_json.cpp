/*
 * Reads and writes the policy vocabulary as JSON. MatchExpr and RuleAction go through the
 * toolkit's read_variant, which hands an index and a payload accessor to read_match_payload or
 * read_action_payload; the index is the variant name's position in kMatchKindNames or
 * kRuleActionNames. Both tables follow enum order, so the index casts straight to the kind.
 * Reading from a parsed Value is bounded by a per-thread depth counter. Writing builds generic
 * Values, and RuleSet and the rule-set list delegate to the record descriptions in the header.
 */
#include "policy/rules_json.h"

namespace quorb::policy {
namespace {

struct PortRangeFields {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
};

// Describes the PortRange payload as a record with required start and end; it is read into
// PortRangeFields and then copied into port and port_end.
constexpr auto describe(json::Tag<PortRangeFields>) {
  auto start = json::required("start", &PortRangeFields::start);
  auto end = json::required("end", &PortRangeFields::end);
  return json::RecordDesc<PortRangeFields, decltype(start), decltype(end)>{"MatchExpr::PortRange", "struct variant",
                                                                            {start, end}};
}

using MatchCodec = json::Codec<MatchExpr>;

// The payload of MatchExpr variant number idx, through a VariantText or a
// VariantValue.
template <class Access>
json::Result<MatchExpr> read_match_payload(std::size_t idx, Access& access) {
  const auto kind = static_cast<MatchKind>(idx);
  // Shared tail of the payload cases: a failed payload read is passed on unchanged. Otherwise a
  // fresh expression of this kind is made, and fill stores the payload in the member that kind
  // uses.
  auto with = [&](auto payload, auto&& fill) -> json::Result<MatchExpr> {
    if (!payload) return fail(std::move(payload.error()));
    MatchExpr e;
    e.kind = kind;
    fill(e, std::move(*payload));
    return e;
  };
  switch (kind) {
    case MatchKind::Any:
      if (auto u = access.unit(); !u) return fail(std::move(u.error()));
      return MatchExpr::any();
    case MatchKind::Port:
      return with(access.template newtype<json::Codec<std::uint16_t>>(),
                  [](MatchExpr& e, std::uint16_t p) { e.port = p; });
    case MatchKind::PortRange:
      // A bare "PortRange" with no payload is refused here with an invalid-type error naming the
      // unit variant, instead of reaching the record reader.
      if (!access.has_payload()) return fail(json::invalid_type(json::kUnitVariant, "struct variant"));
      return with(access.template newtype<json::Codec<PortRangeFields>>(), [](MatchExpr& e, PortRangeFields f) {
        e.port = f.start;
        e.port_end = f.end;
      });
    case MatchKind::And:
    case MatchKind::Or:
      return with(access.template newtype<json::ListOf<MatchCodec>>(),
                  [](MatchExpr& e, std::vector<MatchExpr> ops) { e.operands = std::move(ops); });
    case MatchKind::Not:
      return with(access.template newtype<MatchCodec>(),
                  [](MatchExpr& e, MatchExpr op) { e.operands.push_back(std::move(op)); });
    default:  // text payloads
      return with(access.template newtype<json::Codec<std::string>>(),
                  [](MatchExpr& e, std::string t) { e.text = std::move(t); });
  }
}

template <class Access>
json::Result<RuleAction> read_action_payload(std::size_t idx, Access& access) {
  // Proxy, Direct and Reject need a unit payload and keep an empty name; DnsResolver and Outbound
  // need a string. For example, {"Outbound": "relay"} gives kind Outbound with name "relay".
  RuleAction a{static_cast<RuleAction::Kind>(idx), {}};
  if (!a.has_payload()) {
    if (auto u = access.unit(); !u) return fail(std::move(u.error()));
    return a;
  }
  auto name = access.template newtype<json::Codec<std::string>>();
  if (!name) return fail(std::move(name.error()));
  a.name = std::move(*name);
  return a;
}

// Text reading is bounded by the reader's nesting budget; a parsed value
// gets the same bound here, as it may come from elsewhere.
thread_local int value_depth_left = json::TextReader::kDepthBudget;

struct DepthGuard {
  DepthGuard() { --value_depth_left; }
  ~DepthGuard() { ++value_depth_left; }
  bool exhausted() const { return value_depth_left <= 0; }
};

}  // namespace

json::Result<RuleSet> RuleSet::from_json(std::string_view text) { return json::from_text<RuleSet>(text); }

json::Value rule_sets_to_value(const std::vector<RuleSet>& sets) { return json::to_value(sets); }

}  // namespace quorb::policy

namespace quorb::json {

using policy::MatchExpr;
using policy::MatchKind;
using policy::RuleAction;

Result<MatchExpr> Codec<MatchExpr>::read(TextReader& r) {
  return read_variant<MatchExpr>(r, policy::kMatchKindNames,
                                 [](std::size_t i, auto& access) { return policy::read_match_payload(i, access); });
}

Result<MatchExpr> Codec<MatchExpr>::read(const Value& v) {
  // Each nested MatchExpr read from a Value takes one unit of the counter and returns it on exit.
  // The read that brings the counter to zero fails, so nesting as deep as the budget itself is
  // refused.
  policy::DepthGuard guard;
  if (guard.exhausted()) return fail(Error{std::string(syntax_text(Syntax::RecursionLimitExceeded))});
  return read_variant<MatchExpr>(v, policy::kMatchKindNames,
                                 [](std::size_t i, auto& access) { return policy::read_match_payload(i, access); });
}

Value Codec<MatchExpr>::to_value(const MatchExpr& e) {
  const std::string name(policy::name_of(e.kind));
  Value payload;
  switch (e.kind) {
    case MatchKind::Any:
      return Value(name);
    case MatchKind::Port:
      payload = e.port;
      break;
    case MatchKind::PortRange:
      payload = Value{{"start", e.port}, {"end", e.port_end}};
      break;
    case MatchKind::And:
    case MatchKind::Or:
      payload = Value::array();
      for (const auto& op : e.operands) payload.push_back(to_value(op));
      break;
    case MatchKind::Not:
      // A Not with no operand is written as {"Not": "Any"}.
      payload = e.operands.empty() ? Value("Any") : to_value(e.operands.front());
      break;
    default:
      payload = e.text;
  }
  // Every kind but Any ends as a one-member object; for example, port_range(1000, 2000) gives
  // {"PortRange": {"start": 1000, "end": 2000}}.
  Value out = Value::object();
  out[name] = std::move(payload);
  return out;
}

Result<RuleAction> Codec<RuleAction>::read(TextReader& r) {
  return read_variant<RuleAction>(r, policy::kRuleActionNames,
                                  [](std::size_t i, auto& access) { return policy::read_action_payload(i, access); });
}

Result<RuleAction> Codec<RuleAction>::read(const Value& v) {
  return read_variant<RuleAction>(v, policy::kRuleActionNames,
                                  [](std::size_t i, auto& access) { return policy::read_action_payload(i, access); });
}

Value Codec<RuleAction>::to_value(const RuleAction& a) {
  const std::string name(policy::name_of(a.kind));
  // Payload-free kinds become bare strings such as "Reject"; the others become {"DnsResolver":
  // name} or {"Outbound": tag}.
  if (!a.has_payload()) return Value(name);
  Value out = Value::object();
  out[name] = a.name;
  return out;
}

}  // namespace quorb::json
