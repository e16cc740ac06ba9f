#pragma once
// Builds the regular expression of a DomainRegex matcher.
#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "base/result.h"
#include "policy/matcher.h"

namespace quorb::policy::detail {

inline constexpr int kRegexNestLimit = 250;
inline constexpr long kRegexSizeLimit = 10485760;

// Forms that RE2 reads with another meaning than the rule dialect (nested
// classes, class set operations) and nesting past the limit are refused.
Result<std::shared_ptr<const re2::RE2>, MatcherCompileError> build_domain_regex(std::string_view pattern);

// Unanchored search.
inline bool regex_found(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace quorb::policy::detail
