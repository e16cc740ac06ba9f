#pragma once
// Match explanation: a tree mirroring a rule's matcher that records, per
// node, what it tests and whether it held for the query.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/matcher.h"
#include "policy/rules.h"

namespace quorb::policy {

struct MatchTrace {
  std::string label;
  bool matched = false;
  std::vector<MatchTrace> children;

  bool operator==(const MatchTrace&) const = default;
};

// Works on the expression as written; every operand is visited.
MatchTrace explain_match(const MatchExpr& expr, const RouteQuery& q);
// The node of an And ("AND") or Or ("OR").
MatchTrace explain_clauses(std::string_view label, std::span<const MatchExpr> operands, const RouteQuery& q);

}  // namespace quorb::policy
