#pragma once
// The statistics document: named counters, gauges and tags, each ordered by
// name. The local proxy and the statistics collector fill it.
#include <cstdint>
#include <map>
#include <string>

namespace quorb::telemetry {

struct StatsSnapshot {
  std::map<std::string, std::uint64_t> counters;
  std::map<std::string, std::int64_t> gauges;
  std::map<std::string, std::string> tags;

  bool operator==(const StatsSnapshot&) const = default;
};

}  // namespace quorb::telemetry
