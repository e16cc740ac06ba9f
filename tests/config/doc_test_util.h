#pragma once
// Small readers shared by the configuration tests: a value from JSON text,
// a typed read's error text or "ok".
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/record.h"

namespace quorb::config::testing {

inline json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : json::Value();
}

template <class T, class C = json::Codec<T>>
std::string value_error(std::string_view text) {
  auto r = json::from_value<T, C>(parse(text));
  return r ? "ok" : r.error().to_string();
}

template <class T, class C = json::Codec<T>>
T value_ok(std::string_view text) {
  auto r = json::from_value<T, C>(parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : T{};
}

}  // namespace quorb::config::testing
