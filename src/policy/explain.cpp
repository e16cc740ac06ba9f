/*
 * Builds a MatchTrace tree for a written MatchExpr by walking it recursively. And and Or go
 * through explain_clauses, Not wraps its first operand, and each leaf is compiled on the spot and
 * evaluated against the query. Unlike CompiledMatcher::matches, every operand is evaluated even
 * after the result is settled.
 */
#include "policy/explain.h"

#include <fmt/format.h>

namespace quorb::policy {
namespace {

// Example labels: port:443, port_range:1000-2000, domain_suffix:example.com; any other kind gets
// its text with no prefix.
std::string leaf_label(const MatchExpr& e) {
  std::string_view prefix;
  switch (e.kind) {
    case MatchKind::Port: return fmt::format("port:{}", e.port);
    case MatchKind::PortRange: return fmt::format("port_range:{}-{}", e.port, e.port_end);
    case MatchKind::DomainKeyword: prefix = "domain_keyword:"; break;
    case MatchKind::DomainSuffix: prefix = "domain_suffix:"; break;
    case MatchKind::DomainFull: prefix = "domain_full:"; break;
    case MatchKind::DomainRegex: prefix = "domain_regex:"; break;
    case MatchKind::IpCidr: prefix = "ip_cidr:"; break;
    case MatchKind::Country: prefix = "country:"; break;
    case MatchKind::GeoSite: prefix = "geosite:"; break;
    case MatchKind::GeoIp: prefix = "geoip:"; break;
    case MatchKind::Process: prefix = "process:"; break;
    case MatchKind::App: prefix = "app:"; break;
    case MatchKind::InboundSource: prefix = "inbound_source:"; break;
    default: break;
  }
  return fmt::format("{}{}", prefix, e.text);
}

}  // namespace

MatchTrace explain_clauses(std::string_view label, std::span<const MatchExpr> operands, const RouteQuery& q) {
  // AND starts true and OR starts false, so an empty AND holds and an empty OR does not, as in
  // CompiledMatcher::matches.
  MatchTrace node{std::string(label), label == "AND", {}};
  node.children.reserve(operands.size());
  for (const auto& op : operands) {
    node.children.push_back(explain_match(op, q));
    bool m = node.children.back().matched;
    // The result is folded after each child is recorded, so a false AND operand still leaves the
    // later operands traced.
    node.matched = label == "AND" ? node.matched && m : node.matched || m;
  }
  return node;
}

MatchTrace explain_match(const MatchExpr& expr, const RouteQuery& q) {
  switch (expr.kind) {
    case MatchKind::Any:
      return {"any", true, {}};
    case MatchKind::And:
      return explain_clauses("AND", expr.operands, q);
    case MatchKind::Or:
      return explain_clauses("OR", expr.operands, q);
    case MatchKind::Not: {
      MatchTrace node{"NOT", false, {}};
      // A Not without operands is false with no children; operands after the first are ignored.
      if (!expr.operands.empty()) {
        node.children.push_back(explain_match(expr.operands.front(), q));
        node.matched = !node.children.front().matched;
      }
      return node;
    }
    default: {
      // Leaves are judged by their compiled form; one that does not build
      // (a bad pattern or CIDR) is false.
      auto compiled = CompiledMatcher::compile(expr);
      // The leaf is compiled again for every explanation, so a regex is rebuilt each time a trace
      // is made.
      return {leaf_label(expr), compiled && compiled->matches(q), {}};
    }
  }
}

}  // namespace quorb::policy
