/*
 * Checks that GeoIP and GeoSite entry lists read the same way from a streaming text reader and
 * from an already parsed JSON value, and that the written form reads back. Each entry can be an
 * object with named fields in any order, or a positional array, and unknown object members are
 * passed over. The text path adds a line and column to its error messages and notices repeated
 * members. The value path gives the bare message, and for some inputs a different one, so each
 * error case carries both expected strings.
 */
#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "policy/geo_json.h"

namespace quorb::policy {
namespace {

using Strings = std::vector<std::string>;

// One list holds three entry forms: an object in field order, a positional array whose repeated
// tags are kept as written, and an object with fields out of order plus an unknown member holding
// nested data, which is skipped. The first object has no tags member and reads as an empty tag
// list.
TEST(GeoJson, EntryFormsFromTextAndValue) {
  const char* text = R"([
    {"cidr": "1.0.1.0/24", "country": "CN"},
    ["10.0.0.0/8", "private", ["lan", "lan"]],
    {"country": "US", "cidr": "8.8.8.0/24", "tags": ["dns"], "unknown": {"x": [1]}}
  ])";
  const std::vector<GeoIpEntry> expected = {
      {"1.0.1.0/24", "CN", {}}, {"10.0.0.0/8", "private", {"lan", "lan"}}, {"8.8.8.0/24", "US", {"dns"}}};
  json::TextReader r(text);
  EXPECT_EQ(read_geoip_entries(r), expected);
  EXPECT_EQ(r.skip_ws(), -1);  // the reader stands after the array
  // The same text parsed into a value first must give an equal list.
  EXPECT_EQ(read_geoip_entries(*json::parse_value(text)), expected);

  // match_mode may be left out, which gives Suffix as for a. It may be a plain string, as for c,
  // or a single-key map whose value is null, as for d.
  const char* sites = R"([
    {"domain": "a", "tags": []},
    ["b", ["x"]],
    {"domain": "c", "tags": ["y"], "match_mode": "Full"},
    {"domain": "d", "tags": [], "match_mode": {"Keyword": null}}
  ])";
  const std::vector<GeoSiteEntry> expected_sites = {{"a", {}, GeoSiteMatchMode::Suffix},
                                                    {"b", {"x"}, GeoSiteMatchMode::Suffix},
                                                    {"c", {"y"}, GeoSiteMatchMode::Full},
                                                    {"d", {}, GeoSiteMatchMode::Keyword}};
  json::TextReader rs(sites);
  EXPECT_EQ(read_geosite_entries(rs), expected_sites);
  EXPECT_EQ(read_geosite_entries(*json::parse_value(sites)), expected_sites);
}

TEST(GeoJson, EntryErrors) {
  // Each case names which reader to use, the message expected from text and the one expected from
  // a parsed value. A null value_error means the value path succeeds.
  struct Case {
    bool site;
    const char* text;
    const char* text_error;
    const char* value_error;
  };
  // The text path reports where reading stopped: column 22 in the first case is its closing brace.
  // A top-level object is reported at column 0. A fourth array element counts as trailing
  // characters from text but as an invalid length from a value. A match_mode that is neither
  // string nor map, or an empty map, gives a generic "expected value" from text but a type or
  // shape message from a value.
  const Case cases[] = {
      {false, R"([{"cidr": "1.0.0.0/8"}])", "missing field `country` at line 1 column 22", "missing field `country`"},
      {false, R"([["1.0.0.0/8"]])", "invalid length 1, expected struct GeoIpEntry with 3 elements at line 1 column 14",
       "invalid length 1, expected struct GeoIpEntry with 3 elements"},
      {false, R"([["1.0.0.0/8", "CN", [], 4]])", "trailing characters at line 1 column 26",
       "invalid length 4, expected fewer elements in array"},
      {false, R"([{"cidr": "x", "country": "CN", "tags": "a"}])",
       "invalid type: string \"a\", expected a sequence at line 1 column 43",
       "invalid type: string \"a\", expected a sequence"},
      {false, R"([{"cidr": "x", "country": null}])", "invalid type: null, expected a string at line 1 column 30",
       "invalid type: null, expected a string"},
      {false, R"([5])", "invalid type: integer `5`, expected struct GeoIpEntry at line 1 column 2",
       "invalid type: integer `5`, expected struct GeoIpEntry"},
      {false, R"({})", "invalid type: map, expected a sequence at line 1 column 0",
       "invalid type: map, expected a sequence"},
      {true, R"([{"domain": "a"}])", "missing field `tags` at line 1 column 16", "missing field `tags`"},
      {true, R"([["a"]])", "invalid length 1, expected struct GeoSiteEntry with 3 elements at line 1 column 6",
       "invalid length 1, expected struct GeoSiteEntry with 3 elements"},
      {true, R"([{"domain": "a", "tags": [], "match_mode": "suffix"}])",
       "unknown variant `suffix`, expected one of `Suffix`, `Full`, `Keyword` at line 1 column 51",
       "unknown variant `suffix`, expected one of `Suffix`, `Full`, `Keyword`"},
      {true, R"([{"domain": "a", "tags": [], "match_mode": 1}])", "expected value at line 1 column 44",
       "invalid type: integer `1`, expected string or map"},
      {true, R"([{"domain": "a", "tags": [], "match_mode": {}}])", "expected value at line 1 column 45",
       "invalid value: map, expected map with a single key"},
      {true, R"([{"domain": "a", "domain": "b", "tags": []}])", "duplicate field `domain` at line 1 column 25",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::TextReader r(c.text);
    auto value = json::parse_value(c.text);
    // The cases are all well-formed JSON, so only the entry readers are meant to fail here.
    ASSERT_TRUE(value.has_value());
    if (c.site) {
      auto t = read_geosite_entries(r);
      auto v = read_geosite_entries(*value);
      // The text path must fail in each case before its error is read.
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().to_string(), c.text_error);
      // Only the repeated-domain case has no value error, since a parsed value holds one member
      // per key.
      if (c.value_error) {
        EXPECT_EQ(v.error().to_string(), c.value_error);
      } else {
        EXPECT_TRUE(v.has_value());  // a parsed value keeps the later member
      }
    } else {
      auto t = read_geoip_entries(r);
      auto v = read_geoip_entries(*value);
      ASSERT_FALSE(t);
      ASSERT_FALSE(v);
      EXPECT_EQ(t.error().to_string(), c.text_error);
      EXPECT_EQ(v.error().to_string(), c.value_error);
    }
  }
}

// Each entry is written as an object with its keys sorted and its tags as an array. An empty
// country string and repeated tags survive the round trip.
TEST(GeoJson, WrittenListsReadBack) {
  const std::vector<GeoIpEntry> ips = {{"1.0.1.0/24", "CN", {}}, {"::/0", "", {"a", "a"}}};
  auto ip_value = geoip_entries_to_value(ips);
  EXPECT_EQ(json::dump(ip_value), R"([{"cidr":"1.0.1.0/24","country":"CN","tags":[]},{"cidr":"::/0","country":"","tags":["a","a"]}])");
  EXPECT_EQ(read_geoip_entries(ip_value), ips);

  const std::vector<GeoSiteEntry> sites = {{"a", {}, GeoSiteMatchMode::Keyword}, {"b", {"x"}, GeoSiteMatchMode::Suffix}};
  auto site_value = geosite_entries_to_value(sites);
  // match_mode is written by name for both the default Suffix and Keyword.
  EXPECT_EQ(json::dump(site_value),
            R"([{"domain":"a","match_mode":"Keyword","tags":[]},{"domain":"b","match_mode":"Suffix","tags":["x"]}])");
  const auto site_text = json::dump(site_value);
  // Reading back through the text reader covers the other path from the one used for GeoIP above.
  json::TextReader r(site_text);
  EXPECT_EQ(read_geosite_entries(r), sites);
}

}  // namespace
}  // namespace quorb::policy
