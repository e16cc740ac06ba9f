/*
 * Checks how QuorbError is built, written to JSON and read back, and the texts SdkError shows.
 * Reading is tried both from text, through json::from_text, and from an already parsed value,
 * through json::from_value. Both paths must accept and reject the same documents. Their error
 * texts differ: a text error ends with a line and column, and a value error has no position.
 */
#include "config/quorb_error.h"
#include "config/sdk_error.h"

#include <gtest/gtest.h>

namespace quorb::config {
namespace {

TEST(QuorbError, BuildersAndWriter) {
  QuorbError e("config.invalid_json", "bad", "mobile.parse");
  // A plain constructor leaves severity at error, retryable false, details empty and user_action
  // null, and members are written in alphabetical order.
  EXPECT_EQ(json::dump(json::to_value(e)),
            R"({"code":"config.invalid_json","details":{},"message":"bad","retryable":false,)"
            R"("severity":"error","source":"mobile.parse","user_action":null})");

  // with_field stores under the key field, so the second call replaces "a" with "password". The
  // details map keeps its keys sorted.
  auto d = QuorbError::new_owned("c", "m", "s").with_detail("node", "n1").with_field("a").with_field("password");
  EXPECT_EQ(d.details, (std::map<std::string, std::string>{{"field", "password"}, {"node", "n1"}}));
  EXPECT_EQ(json::dump(json::to_value(d.details)), R"({"field":"password","node":"n1"})");
  // The rvalue with_detail overwrites an existing key instead of adding a second entry.
  auto replaced = std::move(d).with_detail("node", "n2");
  EXPECT_EQ(replaced.details.at("node"), "n2");

  auto w = QuorbError::unsupported_protocol("unsupported protocol x");
  EXPECT_EQ(w.code, "config.unsupported_protocol");
  EXPECT_EQ(w.source, "mobile.validate");
  EXPECT_EQ(w.severity, QuorbSeverity::warning);
  EXPECT_FALSE(w.retryable);

  // An empty optional is written as null.
  EXPECT_EQ(json::dump(json::to_value(std::optional<QuorbError>())), "null");
}

TEST(QuorbError, ReadsBothFormsAndRoundTrips) {
  QuorbError e = QuorbError("a.b", "m", "s").with_detail("k", "v");
  e.severity = QuorbSeverity::fatal;
  e.retryable = true;
  e.user_action = "retry";
  auto back = json::from_text<QuorbError>(json::dump(json::to_value(e)));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, e);

  // This document must read the same as the next one. Severity may use the map form {variant:
  // null}, a repeated details key keeps its last value, a null user_action equals an absent one,
  // and an unknown member is ignored.
  const char* with_null = R"({"code":"c","message":"m","source":"s","severity":{"warning":null},)"
                          R"("retryable":false,"details":{"x":"1","x":"2"},"user_action":null,"extra":[{}]})";
  const char* without = R"({"code":"c","message":"m","source":"s","severity":"warning","retryable":false,)"
                        R"("details":{"x":"2"}})";
  auto a = json::from_text<QuorbError>(with_null);
  auto b = json::from_value<QuorbError>(*json::parse_value(without));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->details.at("x"), "2");

  // The array form is positional and needs all seven elements: code, message, source, severity,
  // retryable, user_action, details.
  auto arr = json::from_text<QuorbError>(R"(["c","m","s","info",true,null,{}])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->severity, QuorbSeverity::info);
}

TEST(QuorbError, ReadFailures) {
  struct Row {
    const char* doc;
    const char* text_error;
    const char* value_error;
  };
  // Text errors point at where reading stopped. The first row's missing field is found at column
  // 70, its closing brace. The duplicate code is found at column 18, the end of the second key.
  // The last row differs by path: the parsed value keeps one code key, so from_value reads on and
  // reports the missing message.
  const Row rows[] = {
      {R"({"code":"c","message":"m","source":"s","retryable":false,"details":{}})",
       "missing field `severity` at line 1 column 70", "missing field `severity`"},
      {R"({"code":"c","message":"m","source":"s","severity":"error","details":{}})",
       "missing field `retryable` at line 1 column 71", "missing field `retryable`"},
      {R"({"code":"c","message":"m","source":"s","severity":"Error","retryable":false,"details":{}})",
       "unknown variant `Error`, expected one of `info`, `warning`, `error`, `fatal` at line 1 column 57",
       "unknown variant `Error`, expected one of `info`, `warning`, `error`, `fatal`"},
      {R"(["c","m","s","info",true,null])",
       "invalid length 6, expected struct QuorbError with 7 elements at line 1 column 30",
       "invalid length 6, expected struct QuorbError with 7 elements"},
      {R"(["c","m","s","info",true,{}])",
       "invalid type: map, expected a string at line 1 column 25", "invalid type: map, expected a string"},
      {"5", "invalid type: integer `5`, expected struct QuorbError at line 1 column 1",
       "invalid type: integer `5`, expected struct QuorbError"},
      {R"({"code":"c","message":"m","source":"s","severity":"info","retryable":false,"details":[]})",
       "invalid type: sequence, expected a map at line 1 column 85", "invalid type: sequence, expected a map"},
      {R"({"code":"c","code":"d"})", "duplicate field `code` at line 1 column 18", "missing field `message`"},
  };
  for (const auto& row : rows) {
    auto t = json::from_text<QuorbError>(row.doc);
    ASSERT_FALSE(t) << row.doc;
    EXPECT_EQ(t.error().to_string(), row.text_error);
    auto v = json::from_value<QuorbError>(*json::parse_value(row.doc));
    ASSERT_FALSE(v) << row.doc;
    EXPECT_EQ(v.error().to_string(), row.value_error);
  }
}

TEST(SdkError, DisplayTexts) {
  // Each kind puts its own label before the message, and into_message gives the labelled text as
  // well.
  EXPECT_EQ(SdkError::policy("p").to_string(), "policy error: p");
  EXPECT_EQ(SdkError::protocol("p").to_string(), "protocol error: p");
  EXPECT_EQ(SdkError::tun("p").into_message(), "tun error: p");
}

}  // namespace
}  // namespace quorb::config
