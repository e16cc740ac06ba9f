#pragma once
// Finds the first enabled rule that holds for a query without testing every
// rule: DomainFull, DomainSuffix and IpCidr leaves (alone or as the operands
// of an Or) are looked up in hash tables; the other rules are tested in
// order (skipping, for a query without a domain, those that need one), and
// only those placed before the best indexed hit. The result is
// the one a walk over all rules in order gives.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/matcher.h"
#include "policy/rules.h"

namespace quorb::policy {
struct CompiledRuleSet;
}

namespace quorb::policy::detail {

struct RuleRef {
  std::uint32_t set = 0;
  std::uint32_t rule = 0;
  // The rule a trace describes: in the written rule sets, the first rule of
  // the deciding rule's id within the first set of its set's id.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> trace_source;
};

class RuleIndex {
 public:
  RuleIndex() = default;
  // written: the rule sets that sets were compiled from.
  RuleIndex(const std::vector<RuleSet>& written, const std::vector<CompiledRuleSet>& sets);

  // sets must be the ones the index was built from.
  std::optional<RuleRef> first_match(const std::vector<CompiledRuleSet>& sets, const RouteQuery& q) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextMap = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
  };
  struct CidrBucket {
    bool v4 = true;
    std::uint8_t prefix_len = 0;
    std::unordered_map<Key, std::uint32_t, KeyHash> networks;  // masked address → ordinal
  };

  bool indexable(const CompiledMatcher& m) const;
  void add(const CompiledMatcher& m, std::uint32_t ordinal);
  static Key masked(std::span<const std::uint8_t> octets, std::uint8_t prefix_len);

  std::vector<RuleRef> refs_;  // by ordinal: enabled rules in decision order
  TextMap full_;
  TextMap suffix_;
  std::vector<CidrBucket> cidrs_;
  // Ordinals tested one by one, ascending: all of them for a query with a
  // domain, and those that can hold without one for a query without.
  std::vector<std::uint32_t> rest_;
  std::vector<std::uint32_t> rest_without_domain_;
};

}  // namespace quorb::policy::detail
