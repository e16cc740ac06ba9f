#include "policy/detail/regex.h"

#include <string>

namespace quorb::policy::detail {
namespace {

// RE2 splits its budget: two thirds to the forward program, whose first-match
// lazy DFA (the one an unanchored yes/no search uses) gets half of what the
// program leaves. 6 MiB gives that DFA about 2 MiB.
constexpr std::int64_t kRegexMaxMem = 6 << 20;

MatcherCompileError pattern_error(std::string message) {
  return {MatcherCompileError::Kind::Pattern, std::move(message)};
}

// Index after the escape starting at p[i] == '\\'.
std::size_t skip_escape(std::string_view p, std::size_t i) {
  if (i + 1 >= p.size()) return p.size();
  char next = p[i + 1];
  if (next == 'Q') {
    auto end = p.find("\\E", i + 2);
    return end == std::string_view::npos ? p.size() : end + 2;
  }
  if ((next == 'p' || next == 'P' || next == 'x') && i + 2 < p.size() && p[i + 2] == '{') {
    auto end = p.find('}', i + 3);
    return end == std::string_view::npos ? p.size() : end + 1;
  }
  return i + 2;
}

// Walks the class starting at p[i] == '['; returns the index after it.
Result<std::size_t, MatcherCompileError> scan_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is literal
  while (j < p.size()) {
    char c = p[j];
    if (c == '\\') {
      j = skip_escape(p, j);
      continue;
    }
    if (c == ']') return j + 1;
    if (c == '[') {
      // [:name:] and [:^name:] are ASCII classes, not nested classes.
      if (j + 1 < p.size() && p[j + 1] == ':') {
        auto end = p.find(":]", j + 2);
        if (end != std::string_view::npos) {
          auto name = p.substr(j + 2, end - j - 2);
          if (!name.empty() && name.front() == '^') name.remove_prefix(1);
          bool letters = !name.empty();
          for (char n : name) letters = letters && n >= 'a' && n <= 'z';
          if (letters) {
            j = end + 2;
            continue;
          }
        }
      }
      return fail(pattern_error("unsupported nested character class: " + std::string(p.substr(i, j + 1 - i))));
    }
    if ((c == '&' || c == '-' || c == '~') && j + 1 < p.size() && p[j + 1] == c) {
      return fail(pattern_error("unsupported character class set operation: " + std::string(2, c)));
    }
    ++j;
  }
  return p.size();  // unterminated: RE2 reports it
}

Result<void, MatcherCompileError> check_dialect(std::string_view p) {
  int depth = 0;
  std::size_t i = 0;
  auto too_deep = [] {
    return pattern_error("nesting too deep: more than " + std::to_string(kRegexNestLimit) + " levels");
  };
  while (i < p.size()) {
    switch (p[i]) {
      case '\\':
        i = skip_escape(p, i);
        break;
      case '(':
        if (++depth > kRegexNestLimit) return fail(too_deep());
        ++i;
        break;
      case ')':
        if (depth > 0) --depth;
        ++i;
        break;
      case '[': {
        if (depth + 1 > kRegexNestLimit) return fail(too_deep());
        auto next = scan_class(p, i);
        if (!next) return fail(next.error());
        i = *next;
        break;
      }
      default:
        ++i;
    }
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>, MatcherCompileError> build_domain_regex(std::string_view pattern) {
  if (auto ok = check_dialect(pattern); !ok) return fail(ok.error());
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMaxMem);
  options.set_case_sensitive(false);  // DNS names
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (re->ok()) return re;
  if (re->error_code() == re2::RE2::ErrorPatternTooLarge) {
    return fail(pattern_error("Compiled regex exceeds size limit of " + std::to_string(kRegexSizeLimit) + " bytes."));
  }
  return fail(pattern_error(re->error()));
}

}  // namespace quorb::policy::detail
