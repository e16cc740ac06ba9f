/*
 * Turns a MatchExpr tree into a CompiledMatcher tree once, building regexes, parsing CIDRs and
 * folding domain text into its comparison form, then evaluates that tree against a RouteQuery.
 * compile recurses into the And, Or and Not operands and fails on the first operand that fails, so
 * an expression compiles whole or not at all. matches only reads the query and the compiled
 * fields, so one matcher may be shared across threads.
 */
#include "policy/matcher.h"

#include <algorithm>

#include "base/text.h"
#include "policy/detail/regex.h"

namespace quorb::policy {

std::string MatcherCompileError::to_string() const {
  return (kind == Kind::Pattern ? "invalid regex: " : "invalid cidr: ") + message;
}

Result<CompiledMatcher, MatcherCompileError> CompiledMatcher::compile(const MatchExpr& expr) {
  CompiledMatcher m;
  m.kind_ = expr.kind;
  switch (expr.kind) {
    case MatchKind::Any:
      break;
    case MatchKind::Port:
    case MatchKind::PortRange:
      // Both ends are copied for either kind, and Port uses only port_.
      m.port_ = expr.port;
      m.port_end_ = expr.port_end;
      break;
    case MatchKind::DomainRegex: {
      auto re = detail::build_domain_regex(expr.text);
      // The regex is held by shared pointer, so copies of the matcher share one built pattern.
      if (!re) return fail(re.error());
      m.regex_ = std::move(*re);
      break;
    }
    case MatchKind::IpCidr: {
      auto net = IpNetwork::parse(expr.text);
      if (!net) return fail(MatcherCompileError{MatcherCompileError::Kind::Cidr, "invalid IP address syntax"});
      m.network_ = *net;
      break;
    }
    case MatchKind::And:
    case MatchKind::Or:
    case MatchKind::Not:
      m.operands_.reserve(expr.operands.size());
      for (const auto& op : expr.operands) {
        auto c = compile(op);
        // The first failing operand's error is returned, and the whole expression fails with it.
        if (!c) return fail(c.error());
        m.operands_.push_back(std::move(*c));
      }
      break;
    case MatchKind::DomainKeyword:
      // Keyword text is only lower-cased, because contains_ignoring_case expects a lower-case
      // needle.
      m.text_ = ascii_lower(expr.text);
      break;
    case MatchKind::DomainSuffix:
    case MatchKind::DomainFull:
      m.text_ = domain_key(expr.text);
      break;
    default:  // the other text kinds
      // Country, GeoSite, GeoIp, Process, App and InboundSource text is kept as written and
      // compared ignoring ASCII case at match time.
      m.text_ = expr.text;
  }
  return m;
}

// Drops one trailing dot only, so "a.com.." keeps a dot.
std::string_view without_root_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::string domain_key(std::string_view name) { return ascii_lower(without_root_dot(name)); }

namespace {

// Whether lower_needle (lower case) occurs in text, ASCII case ignored.
bool contains_ignoring_case(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.size() > text.size()) return false;
  // Tries every position in turn; an empty needle matches at position zero, so an empty keyword
  // holds for any domain that is present.
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i)
    if (ascii_iequal(text.substr(i, lower_needle.size()), lower_needle)) return true;
  return false;
}

bool has_tag(const std::vector<std::string>& tags, std::string_view text) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return ascii_iequal(t, text); });
}

bool member_iequal(const std::optional<std::string>& member, std::string_view text) {
  return member && ascii_iequal(*member, text);
}

}  // namespace

bool CompiledMatcher::matches(const RouteQuery& q) const {
  switch (kind_) {
    case MatchKind::Any:
      return true;
    case MatchKind::DomainKeyword:
      return q.domain && contains_ignoring_case(without_root_dot(*q.domain), text_);
    case MatchKind::DomainSuffix: {
      if (!q.domain) return false;
      std::string_view d = without_root_dot(*q.domain);
      if (ascii_iequal(d, text_)) return true;
      return d.size() > text_.size() && ascii_iequal(d.substr(d.size() - text_.size()), text_) &&
             d[d.size() - text_.size() - 1] == '.';
    }
    case MatchKind::DomainFull:
      return q.domain && ascii_iequal(without_root_dot(*q.domain), text_);
    case MatchKind::DomainRegex:
      return q.domain && detail::regex_found(*regex_, without_root_dot(*q.domain));
    case MatchKind::IpCidr:
      return q.ip && network_.contains(*q.ip);
    case MatchKind::Port:
      return q.port && *q.port == port_;
    case MatchKind::PortRange:
      // Inclusive at both ends: 1000-2000 matches both 1000 and 2000.
      return q.port && port_ <= *q.port && *q.port <= port_end_;
    case MatchKind::Country:
      return member_iequal(q.country, text_);
    case MatchKind::GeoSite:
      return has_tag(q.geosite_tags, text_);
    case MatchKind::GeoIp:
      return has_tag(q.geoip_tags, text_);
    case MatchKind::Process:
      return member_iequal(q.process, text_);
    case MatchKind::App:
      return member_iequal(q.app, text_);
    case MatchKind::InboundSource:
      return member_iequal(q.inbound_source, text_);
    case MatchKind::And:
      // An And with no operands holds and an Or with none fails; both stop evaluating as soon as
      // the result is settled.
      return std::all_of(operands_.begin(), operands_.end(), [&](const CompiledMatcher& m) { return m.matches(q); });
    case MatchKind::Or:
      return std::any_of(operands_.begin(), operands_.end(), [&](const CompiledMatcher& m) { return m.matches(q); });
    case MatchKind::Not:
      // A Not with no operands is false, and only the first operand is negated.
      return !operands_.empty() && !operands_.front().matches(q);
  }
  return false;
}

}  // namespace quorb::policy
