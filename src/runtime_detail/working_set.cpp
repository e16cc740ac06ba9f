/*
 * Out-of-line readers for the working set. Two defer to the JSON toolkit's codecs for a string map
 * and a rule-set list, one builds a missing-field error, and one parses the whole document.
 */
#include "runtime_detail/working_set.h"

namespace quorb::runtime_detail {

json::Result<StringMap> read_string_map(json::TextReader& r) { return json::Codec<StringMap>::read(r); }

json::Result<std::vector<policy::RuleSet>> read_rule_set_list(json::TextReader& r) {
  return json::Codec<std::vector<policy::RuleSet>>::read(r);
}

json::Error missing_field_rule_sets() { return json::missing_field("rule_sets"); }

json::Result<WorkingSet> WorkingSet::from_json(std::string_view text) { return json::from_text<WorkingSet>(text); }

}  // namespace quorb::runtime_detail
