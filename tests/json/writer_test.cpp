/*
 * Tests the writer's double formatting, string escaping, and compact and pretty layouts. Each
 * finite number's text must read back through parse_value to the identical double. Checks use
 * fixed cases and many generated bit patterns.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "json/reader.h"
#include "json/text_format.h"

namespace quorb::json {
namespace {

TEST(Writer, NumberLayout) {
  struct Row {
    double value;
    const char* text;
  };
  // The table shows the layout rules. Plain decimals run from 1e-5 to 1e15, and whole values gain
  // ".0". Smaller or larger magnitudes switch to exponent form without a plus sign. Infinity and
  // NaN write as null.
  const Row rows[] = {
      {0.02, "0.02"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(format_f64(row.value), row.text) << row.text;
    // Non-finite values write as null, which cannot read back as a double, so the read-back check
    // is skipped.
    if (std::isfinite(row.value)) {
      // The text reads back to the same double.
      auto back = parse_value(row.text);
      ASSERT_TRUE(back) << row.text;
      EXPECT_EQ(back->get<double>(), row.value) << row.text;
    }
  }
}

TEST(Writer, ShortestFormReadsBack) {
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20000; ++i) {
    // Three shift-and-xor steps scramble x on each pass, so every iteration tests a different
    // 64-bit pattern.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    // Copies the raw bits into a double, so exponents and fractions from the whole range get
    // tested.
    std::memcpy(&d, &x, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = format_f64(d);
    auto back = parse_value(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(back->get<double>(), d) << text;
  }
}

TEST(Writer, StringEscaping) {
  std::string out;
  append_quoted(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(Writer, CompactAndPretty) {
  nlohmann::json v = {{"z", nlohmann::json::array()}, {"a", {1, -2, 1e16, "s", nullptr, true}},
                      {"m", nlohmann::json::object()}};
  // nlohmann::json stores objects sorted by key, so "a" comes before "m" and "z" whatever the
  // construction order.
  EXPECT_EQ(dump(v), R"({"a":[1,-2,1e16,"s",null,true],"m":{},"z":[]})");
  // The argument 2 is the indent step, and empty containers stay on one line.
  Writer pretty(2);
  pretty.value(v);
  EXPECT_EQ(pretty.str(),
            "{\n  \"a\": [\n    1,\n    -2,\n    1e16,\n    \"s\",\n    null,\n    true\n  ],\n"
            "  \"m\": {},\n  \"z\": []\n}");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  // ordered_json keeps insertion order, so "z" is written before "a".
  EXPECT_EQ(dump(o), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace quorb::json
