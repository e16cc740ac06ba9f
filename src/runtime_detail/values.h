#pragma once
// Value kinds shared by the runtime-detail records.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace quorb::runtime_detail {

using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;
// Maps are held in ascending byte order of their keys.
using StringMap = std::map<std::string, std::string>;
using CountMap = std::map<std::string, std::uint64_t>;

// A record description from a tuple of members, in tuple order (records
// that share runs of members).
template <class T, class Members>
constexpr auto record_of(std::string_view name, Members members) {
  return std::apply([name](auto... m) { return json::record<T>(name, m...); }, members);
}

}  // namespace quorb::runtime_detail
