#pragma once
// Helpers shared by the runtime-detail reader tables.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.h"

namespace quorb::runtime_detail::testing {

// "ok", or the error's display text.
template <class T>
std::string read_outcome(std::string_view doc) {
  auto r = json::from_text<T>(doc);
  return r ? "ok" : r.error().to_string();
}

// The record read, as compact text in declaration order, or the error's
// display text.
template <class T>
std::string read_as_text(std::string_view doc) {
  auto r = json::from_text<T>(doc);
  return r ? json::to_text(*r) : r.error().to_string();
}

// An object from (name, value text) pairs, in order.
using Members = std::vector<std::pair<std::string, std::string>>;

inline std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += '"' + name + "\":" + value;
  }
  return out + "}";
}

// `base` with members replaced (same name), removed (empty value) or added
// at the end (new name).
inline Members with(Members base, const Members& changes) {
  for (const auto& [name, value] : changes) {
    bool found = false;
    for (auto it = base.begin(); it != base.end(); ++it) {
      if (it->first != name) continue;
      found = true;
      if (value.empty()) {
        base.erase(it);
      } else {
        it->second = value;
      }
      break;
    }
    if (!found) base.emplace_back(name, value);
  }
  return base;
}

struct Case {
  std::string name;
  std::string doc;
  std::string expected;
};

inline std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

}  // namespace quorb::runtime_detail::testing
