// Rule sets from outside text: the reader must fail cleanly or give a rule
// set that reads the same from the parsed value, survives writing and
// reading back, and compiles into an engine whose traces agree with its
// compiled matchers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "policy/engine.h"
#include "policy/geo_json.h"
#include "policy/rules_json.h"

namespace {

using namespace quorb;
using namespace quorb::policy;

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise(const RuleSet& set) {
  PolicyEngine engine(PolicyConfig{ProxyMode::Rule, {set}, RuleAction::proxy()});
  RouteQuery queries[3];
  queries[0].domain = "www.example.org";
  queries[0].port = 443;
  queries[1].ip = *IpAddress::parse("10.1.2.3");
  queries[1].country = "CN";
  queries[2].ip = *IpAddress::parse("2001:db8::1");
  queries[2].domain = "a";
  queries[2].geosite_tags = {"cn"};
  for (const auto& q : queries) {
    auto d = engine.decide(q);
    check(d.compile_errors.size() == engine.compile_errors().size());
    if (d.trace && !d.trace->children.empty()) check(d.trace->matched == d.trace->children.front().matched);
    for (const auto& rule : set.rules) {
      auto compiled = CompiledMatcher::compile(rule.matcher);
      if (compiled) check(compiled->matches(q) == explain_match(rule.matcher, q).matched);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = RuleSet::from_json(text);
  if (set) {
    auto value = json::parse_value(text);
    check(value.has_value());
    check(json::from_value<RuleSet>(*value) == *set);
    auto written = json::to_value(*set);
    check(json::from_value<RuleSet>(written) == *set);
    check(RuleSet::from_json(json::dump(written)) == *set);
    exercise(*set);
  }
  (void)json::from_text<PolicyConfig>(text);
  json::TextReader geo(text);
  (void)read_geosite_entries(geo);
  if (auto value = json::parse_value(text)) {
    (void)json::from_value<RuleSet>(*value);
    (void)read_geoip_entries(*value);
  }
  return 0;
}
