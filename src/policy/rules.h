#pragma once
// The routing policy's vocabulary: proxy modes, rule actions, matcher
// expressions, rules, rule sets and the policy document. Plain values with
// deep-copy semantics.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"

namespace quorb::policy {

enum class ProxyMode : std::uint8_t { Global = 0, Rule = 1, Direct = 2, BypassLan = 3, BypassCn = 4 };

inline constexpr std::array<std::string_view, 5> kProxyModeNames = {"Global", "Rule", "Direct", "BypassLan",
                                                                    "BypassCn"};
inline std::string_view name_of(ProxyMode m) { return kProxyModeNames[static_cast<std::size_t>(m)]; }

struct RuleAction {
  enum class Kind : std::uint8_t { Proxy = 0, Direct = 1, Reject = 2, DnsResolver = 3, Outbound = 4 };

  Kind kind = Kind::Proxy;
  std::string name;  // resolver name or outbound tag; empty for the others

  static RuleAction proxy() { return {Kind::Proxy, {}}; }
  static RuleAction direct() { return {Kind::Direct, {}}; }
  static RuleAction reject() { return {Kind::Reject, {}}; }
  static RuleAction dns_resolver(std::string resolver) { return {Kind::DnsResolver, std::move(resolver)}; }
  static RuleAction outbound(std::string tag) { return {Kind::Outbound, std::move(tag)}; }

  bool has_payload() const { return kind == Kind::DnsResolver || kind == Kind::Outbound; }
  bool operator==(const RuleAction&) const = default;
};

inline constexpr std::array<std::string_view, 5> kRuleActionNames = {"Proxy", "Direct", "Reject", "DnsResolver",
                                                                     "Outbound"};
inline std::string_view name_of(RuleAction::Kind k) { return kRuleActionNames[static_cast<std::size_t>(k)]; }

// Tag numbers are shared with the compiled form.
enum class MatchKind : std::uint8_t {
  Any = 0,
  DomainKeyword = 1,
  DomainSuffix = 2,
  DomainFull = 3,
  DomainRegex = 4,
  IpCidr = 5,
  Port = 6,
  PortRange = 7,
  Country = 8,
  GeoSite = 9,
  GeoIp = 10,
  Process = 11,
  App = 12,
  InboundSource = 13,
  And = 14,
  Or = 15,
  Not = 16,
};

inline constexpr std::array<std::string_view, 17> kMatchKindNames = {
    "Any",     "DomainKeyword", "DomainSuffix", "DomainFull", "DomainRegex", "IpCidr",
    "Port",    "PortRange",     "Country",      "GeoSite",    "GeoIp",       "Process",
    "App",     "InboundSource", "And",          "Or",         "Not"};
inline std::string_view name_of(MatchKind k) { return kMatchKindNames[static_cast<std::size_t>(k)]; }

// Kinds whose payload is one text.
constexpr bool is_text_kind(MatchKind k) {
  return (k >= MatchKind::DomainKeyword && k <= MatchKind::IpCidr) ||
         (k >= MatchKind::Country && k <= MatchKind::InboundSource);
}

// One matcher expression. Which members carry the payload depends on kind:
// text for the text kinds, port (and port_end) for Port and PortRange,
// operands for And and Or, exactly one operand for Not.
struct MatchExpr {
  MatchKind kind = MatchKind::Any;
  std::string text;
  std::uint16_t port = 0;
  std::uint16_t port_end = 0;
  std::vector<MatchExpr> operands;

  static MatchExpr any() { return {}; }
  static MatchExpr with_text(MatchKind k, std::string t) { return {k, std::move(t), 0, 0, {}}; }
  static MatchExpr domain_keyword(std::string t) { return with_text(MatchKind::DomainKeyword, std::move(t)); }
  static MatchExpr domain_suffix(std::string t) { return with_text(MatchKind::DomainSuffix, std::move(t)); }
  static MatchExpr domain_full(std::string t) { return with_text(MatchKind::DomainFull, std::move(t)); }
  static MatchExpr domain_regex(std::string t) { return with_text(MatchKind::DomainRegex, std::move(t)); }
  static MatchExpr ip_cidr(std::string t) { return with_text(MatchKind::IpCidr, std::move(t)); }
  static MatchExpr country(std::string t) { return with_text(MatchKind::Country, std::move(t)); }
  static MatchExpr geosite(std::string t) { return with_text(MatchKind::GeoSite, std::move(t)); }
  static MatchExpr geoip(std::string t) { return with_text(MatchKind::GeoIp, std::move(t)); }
  static MatchExpr process(std::string t) { return with_text(MatchKind::Process, std::move(t)); }
  static MatchExpr app(std::string t) { return with_text(MatchKind::App, std::move(t)); }
  static MatchExpr inbound_source(std::string t) { return with_text(MatchKind::InboundSource, std::move(t)); }
  static MatchExpr port_is(std::uint16_t p) { return {MatchKind::Port, {}, p, 0, {}}; }
  static MatchExpr port_range(std::uint16_t start, std::uint16_t end) {
    return {MatchKind::PortRange, {}, start, end, {}};
  }
  static MatchExpr all_of(std::vector<MatchExpr> ops) { return {MatchKind::And, {}, 0, 0, std::move(ops)}; }
  static MatchExpr any_of(std::vector<MatchExpr> ops) { return {MatchKind::Or, {}, 0, 0, std::move(ops)}; }
  static MatchExpr negate(MatchExpr operand) {
    MatchExpr e{MatchKind::Not, {}, 0, 0, {}};
    e.operands.push_back(std::move(operand));
    return e;
  }

  bool operator==(const MatchExpr&) const = default;
};

struct Rule {
  std::string id;
  MatchExpr matcher;
  RuleAction action;
  bool enabled = true;

  bool operator==(const Rule&) const = default;
};

struct RuleSet {
  std::string id;
  std::vector<Rule> rules;

  // One rule set from JSON text (nesting budget 128, only white space after
  // it); the error's display text is what callers report.
  static json::Result<RuleSet> from_json(std::string_view text);

  bool operator==(const RuleSet&) const = default;
};

struct PolicyConfig {
  ProxyMode mode = ProxyMode::Rule;
  std::vector<RuleSet> rule_sets;
  RuleAction default_action;

  bool operator==(const PolicyConfig&) const = default;
};

}  // namespace quorb::policy
