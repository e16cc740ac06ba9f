#pragma once
// Compiled matchers and the route query they are evaluated against.
// Compilation builds regular expressions and parses CIDR texts once, so
// evaluation only compares.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "policy/ip.h"
#include "policy/rules.h"

namespace re2 {
class RE2;
}

namespace quorb::policy {

// What a caller knows about one target; an empty member never satisfies a
// matcher that needs it.
struct RouteQuery {
  std::vector<std::string> geosite_tags;
  std::vector<std::string> geoip_tags;
  std::optional<std::string> domain;
  std::optional<std::string> country;
  std::optional<std::string> process;
  std::optional<std::string> app;
  std::optional<std::string> inbound_source;
  std::optional<std::uint16_t> port;
  std::optional<IpAddress> ip;
};

// Domain matchers compare DNS names: without regard to ASCII case, and with
// one trailing dot (the root) ignored on both the rule text and the query.
std::string_view without_root_dot(std::string_view name);
// The form the lookup tables hold: lower case, without the root dot.
std::string domain_key(std::string_view name);

struct MatcherCompileError {
  enum class Kind : std::uint8_t { Pattern, Cidr };
  Kind kind = Kind::Pattern;
  std::string message;

  // "invalid regex: <message>" or "invalid cidr: <message>".
  std::string to_string() const;
};

class CompiledMatcher {
 public:
  static Result<CompiledMatcher, MatcherCompileError> compile(const MatchExpr& expr);
  // Pure; safe from many threads on the same matcher.
  bool matches(const RouteQuery& q) const;

  MatchKind kind() const { return kind_; }
  // Payload views for indexing: the text of the text kinds, the network of
  // IpCidr, the operands of And, Or and Not.
  const std::string& text() const { return text_; }
  const IpNetwork& network() const { return network_; }
  const std::vector<CompiledMatcher>& operands() const { return operands_; }

 private:
  MatchKind kind_ = MatchKind::Any;
  std::uint16_t port_ = 0;
  std::uint16_t port_end_ = 0;
  IpNetwork network_{};
  std::string text_;
  std::shared_ptr<const re2::RE2> regex_;
  std::vector<CompiledMatcher> operands_;
};

}  // namespace quorb::policy
