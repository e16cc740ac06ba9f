/*
 * Tests the JSON reader along three paths: `parse_value` into a generic value checked through
 * `dump`, `TextReader::ignore_value` for syntax-only skipping, and `parse_tree`, which keeps
 * member order, repeated keys and line/column positions. Row tables pair each input with its
 * expected dump or its exact error text, so message wording and positions are both locked down.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include "json/tree.h"
#include "json/writer.h"

namespace quorb::json {
namespace {

// `nest(3)` is `[[[]]]`, that is, `levels` arrays nested inside one another.
std::string nest(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Reader, DepthBudget) {
  // 127 levels parse and 128 do not. The error column is that of the 128th opening bracket.
  EXPECT_TRUE(parse_value(nest(127)));
  EXPECT_EQ(parse_value(nest(128)).error().to_string(), "recursion limit exceeded at line 1 column 128");
  // An unclosed run of 100000 brackets fails at the same column, so the limit stops parsing before
  // the reader reaches EOF.
  EXPECT_EQ(parse_value(std::string(100000, '[')).error().to_string(),
            "recursion limit exceeded at line 1 column 128");
  // Skipping is not limited and does not recurse.
  const std::string deep = nest(200000);
  // 200000 levels must skip without exhausting the stack, and `end()` confirms all input was
  // consumed.
  TextReader r(deep);
  EXPECT_TRUE(r.ignore_value());
  EXPECT_TRUE(r.end());
}

TEST(Reader, GenericValueKeepsLaterMemberAndSortsNames) {
  // The later `"a"` replaces the earlier one, and `dump` writes member names in sorted order.
  auto v = parse_value(R"({"b":1,"a":{"x":1},"a":[true,null,-2,0.5,"s"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), R"({"a":[true,null,-2,0.5,"s"],"b":1})");
}

TEST(Reader, Numbers) {
  struct Row {
    const char* text;
    const char* dumped;  // or the error text
  };
  // Integers stay integers up to 18446744073709551615, one more becomes a double, and `-0` or any
  // exponent form dumps as a float. Underflow rounds to a signed zero, while overflow is an error
  // placed at the column of the number's last character.
  const Row rows[] = {
      {"0", "0"},
      {"-0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e2", "100.0"},
      {"1E-2", "0.01"},
      {"2.5e+1", "25.0"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e999999999999", "0.0"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
  };
  for (const auto& row : rows) {
    auto v = parse_value(row.text);
    EXPECT_EQ(v ? dump(*v) : v.error().to_string(), row.dumped) << row.text;
  }
}

TEST(Reader, Strings) {
  struct Row {
    const char* text;
    const char* decoded;  // or the error text
  };
  const Row rows[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xe2\x82\xac\"", "\xe2\x82\xac"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& row : rows) {
    auto v = parse_value(row.text);
    EXPECT_EQ(v ? v->get<std::string>() : v.error().to_string(), row.decoded) << row.text;
  }
}

TEST(Reader, Structure) {
  struct Row {
    const char* text;
    const char* error;
  };
  // Positions count lines from 1 across newlines and columns from 1 within a line.
  const Row rows[] = {
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"\n\n  x", "expected value at line 3 column 3"},
  };
  for (const auto& row : rows) {
    auto v = parse_value(row.text);
    EXPECT_EQ(v ? "ok" : v.error().to_string(), row.error) << row.text;
  }
}

TEST(Reader, SkipChecksSyntax) {
  // Skipping rejects the same faults as parsing: trailing commas, a missing colon, bad escapes,
  // non-string keys, leading zeros, incomplete numbers or literals, and EOF.
  for (const char* bad : {"[1,]", "{\"a\" 1}", "[\"\\q\"]", "{1:2}", "[01]", "[1.]", "[1e+]", "[tru]", "[", "[\"a"}) {
    TextReader r(bad);
    EXPECT_FALSE(r.ignore_value()) << bad;
  }
  TextReader ok(R"( {"a":[1,-2.5e3,{"b":"\u00e9"},[],{}],"c":null} )");
  EXPECT_TRUE(ok.ignore_value());
  EXPECT_TRUE(ok.end());
}

TEST(Tree, KeepsOrderRepeatsAndPositions) {
  auto t = parse_tree("{\"b\": 1,\n \"a\": [true, \"x\"],\n \"b\": null}");
  ASSERT_TRUE(t) << t.error().to_string();
  // Unlike `parse_value`, the tree keeps both `"b"` members in source order.
  ASSERT_EQ(t->children.size(), 3u);
  EXPECT_EQ(t->children[0].key, "b");
  EXPECT_EQ(t->children[1].key, "a");
  EXPECT_EQ(t->children[2].key, "b");
  const Node& arr = t->children[1];
  EXPECT_EQ(arr.kind, Node::Kind::Array);
  EXPECT_EQ(arr.line, 2u);
  // Positions point at a value's first character. On ` "a": [true, "x"],` the `[` is column 7.
  EXPECT_EQ(arr.column, 7u);
  EXPECT_EQ(arr.children[1].string, "x");
  EXPECT_EQ(arr.children[1].line, 2u);
  EXPECT_EQ(arr.children[1].column, 14u);
  EXPECT_EQ(t->children[2].line, 3u);
  EXPECT_EQ(t->children[2].column, 7u);
  EXPECT_EQ(t->find("b")->number.u, 1u);
  // Converting to a generic value applies the later-member rule and the sorted names.
  EXPECT_EQ(dump(to_value(*t)), R"({"a":[true,"x"],"b":null})");
  // The tree parser has the same depth limit, failing at the same column as `parse_value`.
  EXPECT_EQ(parse_tree(nest(128)).error().to_string(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace quorb::json
