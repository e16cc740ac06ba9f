#pragma once
// Properties the runtime-detail fuzz targets check on every input.
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/record.h"

namespace quorb::runtime_detail::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A document that reads from text reads the same from its parsed value
// (when the parsed value stays within its own nesting budget).
template <class T>
void read_both_ways(std::string_view text) {
  auto from_text = T::from_json(text);
  if (!from_text) return;
  auto value = json::parse_value(text);
  if (!value) return;
  auto from_value = json::from_value<T>(*value);
  check(from_value.has_value());
  check(*from_value == *from_text);
}

// A stored document that reads is written, read back and written again to
// the same text.
template <class T, class Write>
void round_trip(std::string_view text, Write write) {
  read_both_ways<T>(text);
  auto doc = T::from_json(text);
  if (!doc) return;
  const auto written = write(*doc);
  auto again = T::from_json(written);
  check(again.has_value());
  check(*again == *doc);
  check(write(*again) == written);
}

}  // namespace quorb::runtime_detail::fuzz
