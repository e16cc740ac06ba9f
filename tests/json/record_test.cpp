/*
 * Tests the record reader and writer, which work from a constexpr describe overload per type: an
 * enumeration of names, or a record of required, optional and defaulted members. from_text and
 * from_value read through it, and to_text and to_value write through it. A parameterized table
 * runs every document two ways. The text reader reports line and column and sees duplicate
 * members. The other path is parse_value then from_value, whose messages carry a position only
 * when parsing itself failed. Further tests cover defaults, aliases, array form, output order,
 * omit_if_empty, a hand-written variant codec, and deny_unknown_fields with a fixed-length array.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::json {
namespace {

enum class Color : std::uint8_t { Red, Green, Blue };
// Names pair with enumerators by position, so "blue" reads as Color::Blue and Color::Green writes
// as "green". Matching is exact, so "Red" is an unknown variant.
constexpr auto describe(Tag<Color>) { return enumeration<Color>("Color", "red", "green", "blue"); }

enum class Pair : std::uint8_t { Left, Right };
// With exactly two names, error messages join them with "or" instead of a comma list (checked in
// TwoNameEnumerationListsWithOr).
constexpr auto describe(Tag<Pair>) { return enumeration<Pair>("Pair", "left", "right"); }

// The defaulted operator== lets tests compare a whole read-back Inner in one assertion.
struct Inner {
  std::string id;
  std::optional<std::uint16_t> port;
  bool operator==(const Inner&) const = default;
};
constexpr auto describe(Tag<Inner>) {
  // id must be present while port may be absent and reads as nullopt. In array form both slots
  // count, so "[]" fails with "expected struct Inner with 2 elements".
  return record<Inner>("Inner", required("id", &Inner::id), optional("port", &Inner::port));
}

// One record with every kind of member.
struct Probe {
  std::string tag;
  // Declared required, so the zero initializer never stands in for a missing "port". An absent
  // port is an error.
  std::uint16_t port = 0;
  std::optional<std::string> note;
  // A defaulted member keeps its initializer when absent, which is why an unset Probe writes
  // "color":"green".
  Color color = Color::Green;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  // A nonzero initializer shows that defaulted keeps the field's own value: an absent "count"
  // reads as 7.
  std::uint32_t count = 7;
  std::uint64_t big = 0;
  std::int64_t delta = 0;
  std::uint8_t small = 0;
  double rate = 0.5;
  bool on = false;
  std::optional<Inner> inner;
  // Takes any JSON unchanged, so the depth cases put their nested arrays here.
  Value extra;
};
// The order of members here is the array-form order and the text output order. Fourteen members
// give the "14 elements" in length errors. In array form the optional "note" still needs its slot,
// but trailing defaulted members may be left off. "tag" may also be spelled "name", but not both
// at once.
constexpr auto describe(Tag<Probe>) {
  return record<Probe>("Probe",
                       required("tag", &Probe::tag).alias("name"),
                       required("port", &Probe::port),
                       optional("note", &Probe::note),
                       defaulted("color", &Probe::color),
                       defaulted("tags", &Probe::tags),
                       defaulted("labels", &Probe::labels),
                       defaulted("count", &Probe::count),
                       defaulted("big", &Probe::big),
                       defaulted("delta", &Probe::delta),
                       defaulted("small", &Probe::small),
                       defaulted("rate", &Probe::rate),
                       defaulted("on", &Probe::on),
                       defaulted("inner", &Probe::inner),
                       defaulted("extra", &Probe::extra));
}

// Both reading modes: text (positions, duplicates) and a value parsed first.
std::string text_outcome(std::string_view doc) {
  // Reduces the result to "ok" or the error text, so one string comparison checks both success and
  // the exact message.
  auto r = from_text<Probe>(doc);
  return r ? "ok" : r.error().to_string();
}

// A parse failure returns the parser's positioned message. Otherwise the message from from_value
// has no position, which is why most from_value expectations lack "at line".
std::string value_outcome(std::string_view doc) {
  auto v = parse_value(doc);
  if (!v) return v.error().to_string();
  auto r = from_value<Probe>(*v);
  return r ? "ok" : r.error().to_string();
}

// nested_arrays(3) gives "[[[]]]": that many opening brackets followed by the same number of
// closing ones.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Case {
  std::string name;
  std::string doc;
  // Holds the exact error text expected from from_text, or "ok" when the read succeeds.
  std::string from_text;   // "ok" when it reads
  // Can differ from from_text: a parsed value has already merged duplicate keys, and it counts
  // depth even inside members that from_text skips.
  std::string from_value;
};

std::vector<Case> cases() {
  // head holds both required members and ends in a comma, so each case appends one more member and
  // the closing brace. head is 20 characters, so appended text starts at column 21. In
  // unknown_variant, "color" takes columns 21–27, the colon 28, and "Red" 29–33. The reported
  // column 33 is the bad value's last character.
  const std::string head = R"({"tag":"a","port":1,)";
  // Depth arithmetic: head plus "extra": spans 28 columns, and the outer object is already one
  // level. With 127 brackets the 127th, at column 28+127=155, opens level 128 and fails. For the
  // skipped member, "zzz": ends at 26, so value mode fails at 26+127=153. Text mode skips that
  // member and succeeds.
  return {
      // missing field
      {"missing", R"({"port":1})", "missing field `tag` at line 1 column 10", "missing field `tag`"},
      {"missing_nested", head + R"("inner":{}})", "missing field `id` at line 1 column 30", "missing field `id`"},
      {"missing_first_of_two", "{}", "missing field `tag` at line 1 column 2", "missing field `tag`"},
      // duplicate field: a parsed value keeps one of them
      {"duplicate", R"({"tag":"a","tag":"b","port":1})", "duplicate field `tag` at line 1 column 16", "ok"},
      {"duplicate_equal_values", R"({"port":1,"port":1,"tag":"a"})", "duplicate field `port` at line 1 column 16",
       "ok"},
      {"duplicate_via_alias", R"({"name":"a","tag":"b","port":1})", "duplicate field `tag` at line 1 column 17",
       "duplicate field `tag`"},
      {"alias_alone", R"({"name":"a","port":1})", "ok", "ok"},
      // array form
      {"array_too_short", R"(["a"])", "invalid length 1, expected struct Probe with 14 elements at line 1 column 5",
       "invalid length 1, expected struct Probe with 14 elements"},
      {"array_optional_needs_slot", R"(["a",1])",
       "invalid length 2, expected struct Probe with 14 elements at line 1 column 7",
       "invalid length 2, expected struct Probe with 14 elements"},
      {"array_defaults_left_off", R"(["a",1,null])", "ok", "ok"},
      {"array_full", R"(["a",1,null,"red",[],{},7,0,0,0,0.5,false,null,null])", "ok", "ok"},
      {"array_too_long", R"(["a",1,null,"red",[],{},7,0,0,0,0.5,false,null,null,9])",
       "trailing characters at line 1 column 53", "invalid length 15, expected fewer elements in array"},
      {"nested_array_too_short", head + R"("inner":[]})",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 30",
       "invalid length 0, expected struct Inner with 2 elements"},
      // unknown variant and the enumeration forms
      {"unknown_variant", head + R"("color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 33",
       "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {"optional_record_null", R"({"tag":"a","port":1,"inner":null,"extra":null})", "ok", "ok"},
      {"variant_object", head + R"("color":{"blue":null}})", "ok", "ok"},
      {"variant_object_two_members", head + R"("color":{"red":null,"blue":null}})",
       "expected value at line 1 column 39", "invalid value: map, expected map with a single key"},
      {"variant_object_empty", head + R"("color":{}})", "expected value at line 1 column 30",
       "invalid value: map, expected map with a single key"},
      {"variant_payload_not_null", head + R"("color":{"red":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 36", "invalid type: integer `1`, expected unit"},
      {"variant_number", head + R"("color":5})", "expected value at line 1 column 29",
       "invalid type: integer `5`, expected string or map"},
      {"variant_null", head + R"("color":null})", "expected value at line 1 column 29",
       "invalid type: null, expected string or map"},
      // invalid type
      {"string_gets_number", R"({"tag":5,"port":1})", "invalid type: integer `5`, expected a string at line 1 column 8",
       "invalid type: integer `5`, expected a string"},
      {"string_gets_null", R"({"tag":null,"port":1})", "invalid type: null, expected a string at line 1 column 11",
       "invalid type: null, expected a string"},
      {"optional_gets_number", head + R"("note":5})", "invalid type: integer `5`, expected a string at line 1 column 28",
       "invalid type: integer `5`, expected a string"},
      {"optional_null", head + R"("note":null})", "ok", "ok"},
      {"u16_gets_float", R"({"tag":"a","port":443.0})",
       "invalid type: floating point `443.0`, expected u16 at line 1 column 23",
       "invalid type: floating point `443.0`, expected u16"},
      {"u16_gets_string", R"({"tag":"a","port":"443"})",
       R"(invalid type: string "443", expected u16 at line 1 column 23)", R"(invalid type: string "443", expected u16)"},
      {"u16_gets_null", R"({"tag":"a","port":null})", "invalid type: null, expected u16 at line 1 column 22",
       "invalid type: null, expected u16"},
      {"u64_too_big", head + R"("big":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 46",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"i64_too_small", head + R"("delta":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 48",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"u64_minus_zero", head + R"("big":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 28",
       "invalid type: floating point `-0.0`, expected u64"},
      {"record_gets_string", R"("x")", R"(invalid type: string "x", expected struct Probe at line 1 column 3)",
       R"(invalid type: string "x", expected struct Probe)"},
      {"record_gets_null", "null", "invalid type: null, expected struct Probe at line 1 column 4",
       "invalid type: null, expected struct Probe"},
      {"nested_record_gets_bool", head + R"("inner":true})",
       "invalid type: boolean `true`, expected struct Inner at line 1 column 32",
       "invalid type: boolean `true`, expected struct Inner"},
      {"list_gets_string", head + R"("tags":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 30)",
       R"(invalid type: string "x", expected a sequence)"},
      {"list_element_gets_number", head + R"("tags":["a",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 33", "invalid type: integer `2`, expected a string"},
      {"map_gets_array", head + R"("labels":[]})", "invalid type: sequence, expected a map at line 1 column 29",
       "invalid type: sequence, expected a map"},
      {"map_value_gets_number", head + R"("labels":{"a":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 35", "invalid type: integer `5`, expected a string"},
      {"map_repeated_key_later_wins", head + R"("labels":{"a":"1","a":"2"}})", "ok", "ok"},
      {"bool_gets_string", head + R"("on":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 31)",
       R"(invalid type: string "true", expected a boolean)"},
      {"f64_gets_string", head + R"("rate":"x"})", R"(invalid type: string "x", expected f64 at line 1 column 30)",
       R"(invalid type: string "x", expected f64)"},
      // invalid value
      {"u16_too_big", R"({"tag":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 23",
       "invalid value: integer `70000`, expected u16"},
      {"u16_negative", R"({"tag":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 20",
       "invalid value: integer `-1`, expected u16"},
      {"u8_too_big", head + R"("small":256})", "invalid value: integer `256`, expected u8 at line 1 column 31",
       "invalid value: integer `256`, expected u8"},
      {"u32_too_big", head + R"("count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38",
       "invalid value: integer `4294967296`, expected u32"},
      {"u64_negative", head + R"("big":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 28",
       "invalid value: integer `-1`, expected u64"},
      {"i64_too_big", head + R"("delta":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 47",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"nested_optional_u16", head + R"("inner":{"id":"x","port":65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 50",
       "invalid value: integer `65536`, expected u16"},
      // unknown members are skipped whatever they hold, but must be well-formed
      {"unknown_member_skipped", head + R"("zzz":{"a":[1,{"b":null}]}})", "ok", "ok"},
      {"unknown_member_malformed", head + R"("zzz":[1,}]})", "expected value at line 1 column 30",
       "expected value at line 1 column 30"},
      // trailing characters and syntax
      {"trailing_characters", R"({"tag":"a","port":1} x)", "trailing characters at line 1 column 22",
       "trailing characters at line 1 column 22"},
      {"trailing_white_space", "{\"tag\":\"a\",\"port\":1} \n\t", "ok", "ok"},
      {"eof_in_string", R"({"tag":"a)", "EOF while parsing a string at line 1 column 9",
       "EOF while parsing a string at line 1 column 9"},
      {"missing_colon", R"({"tag" "a"})", "expected `:` at line 1 column 8", "expected `:` at line 1 column 8"},
      {"trailing_comma", R"({"tags":["a",]})", "trailing comma at line 1 column 14", "trailing comma at line 1 column 14"},
      {"bad_literal", R"({"tag":tru})", "expected ident at line 1 column 11", "expected ident at line 1 column 11"},
      {"second_line", "{\n  \"tag\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 10",
       "invalid type: integer `5`, expected a string"},
      {"empty_document", "", "EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 0"},
      {"control_character", "{\"tag\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"invalid_utf8", "{\"tag\":\"\xff\"}", "invalid unicode code point at line 1 column 10",
       "invalid unicode code point at line 1 column 10"},
      {"key_not_string", "{tag:1}", "key must be a string at line 1 column 2", "key must be a string at line 1 column 2"},
      // depth: 127 open levels read, the 128th fails; skipped values do not count in text
      {"depth_127", head + R"("extra":)" + nested_arrays(126) + "}", "ok", "ok"},
      {"depth_128", head + R"("extra":)" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 155",
       "recursion limit exceeded at line 1 column 155"},
      {"depth_129", head + R"("extra":)" + nested_arrays(128) + "}", "recursion limit exceeded at line 1 column 155",
       "recursion limit exceeded at line 1 column 155"},
      {"depth_in_skipped_member", head + R"("zzz":)" + nested_arrays(300) + "}", "ok",
       "recursion limit exceeded at line 1 column 153"},
  };
}

// Every Case runs twice, once through text_outcome and once through value_outcome.
class ReadTable : public testing::TestWithParam<Case> {};

TEST_P(ReadTable, FromText) { EXPECT_EQ(text_outcome(GetParam().doc), GetParam().from_text); }

TEST_P(ReadTable, FromValue) { EXPECT_EQ(value_outcome(GetParam().doc), GetParam().from_value); }

// Case names become the test names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Messages, ReadTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Record, ReadsValuesAndDefaults) {
  // One document exercises several paths at once. The alias "name" fills tag. The repeated map key
  // "a" keeps the later "3". The integer 1 reads into a double. inner comes in array form. big is
  // the largest u64. note and count are absent, so they fall back to nullopt and 7.
  auto p = from_text<Probe>(R"({"name":"n","port":65535,"color":"blue","tags":["x","y"],
      "labels":{"b":"2","a":"1","a":"3"},"big":18446744073709551615,"delta":-5,"rate":1,
      "on":true,"inner":["i",null],"extra":{"k":[1.5,"s"]}})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->tag, "n");
  EXPECT_EQ(p->port, 65535);
  EXPECT_FALSE(p->note);
  EXPECT_EQ(p->color, Color::Blue);
  EXPECT_EQ(p->tags, (std::vector<std::string>{"x", "y"}));
  // std::map orders keys, and the later "a":"3" replaced "a":"1".
  EXPECT_EQ(p->labels, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(p->count, 7u);
  EXPECT_EQ(p->big, 18446744073709551615ull);
  EXPECT_EQ(p->delta, -5);
  EXPECT_EQ(p->rate, 1.0);
  EXPECT_TRUE(p->on);
  // ["i",null] is Inner's array form: id first, then a null port.
  EXPECT_EQ(p->inner, (Inner{"i", std::nullopt}));
  EXPECT_EQ(dump(p->extra), R"({"k":[1.5,"s"]})");
}

TEST(Record, TwoNameEnumerationListsWithOr) {
  // "up" spans columns 1–4, so the error points at its closing quote. The two names are joined
  // with "or".
  EXPECT_EQ(from_text<Pair>(R"("up")").error().to_string(),
            "unknown variant `up`, expected `left` or `right` at line 1 column 4");
  // from_value also accepts the single-key object form, with null as the unit payload.
  EXPECT_EQ(*from_value<Pair>(Value::parse(R"({"right":null})")), Pair::Right);
}

// A parsed value meets members in sorted key order, and "port" sorts before "tag". The text reader
// meets "tag" first, so the two modes report different first errors for the same document.
TEST(Record, ValueModeVisitsMembersInNameOrder) {
  // Two faults: a parsed value meets "port" before "tag"; text meets them in text order.
  const std::string doc = R"({"tag":5,"port":"x"})";
  EXPECT_EQ(value_outcome(doc), R"(invalid type: string "x", expected u16)");
  EXPECT_EQ(text_outcome(doc), "invalid type: integer `5`, expected a string at line 1 column 8");
}

// to_text follows declaration order and writes every member, including a nullopt note as null.
// to_value's output is dumped with keys sorted.
TEST(Record, WritesDeclarationOrderAndSortedValue) {
  Probe p;
  p.tag = "t";
  p.port = 8;
  p.inner = Inner{"i", 9};
  EXPECT_EQ(to_text(p),
            R"({"tag":"t","port":8,"note":null,"color":"green","tags":[],"labels":{},"count":7,"big":0,)"
            R"("delta":0,"small":0,"rate":0.5,"on":false,"inner":{"id":"i","port":9},"extra":null})");
  EXPECT_EQ(dump(to_value(p)),
            R"({"big":0,"color":"green","count":7,"delta":0,"extra":null,"inner":{"id":"i","port":9},)"
            R"("labels":{},"note":null,"on":false,"port":8,"rate":0.5,"small":0,"tag":"t","tags":[]})");
  // What is written reads back.
  auto back = from_text<Probe>(to_text(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->inner, p.inner);
  EXPECT_EQ(back->color, p.color);
}

struct Sparse {
  std::string id;
  std::optional<std::uint64_t> delay;
  std::vector<std::string> items;
};
constexpr auto describe(Tag<Sparse>) {
  // omit_if_empty drops a member from output when it is nullopt or an empty container.
  return record<Sparse>("Sparse", required("id", &Sparse::id),
                        optional("delay", &Sparse::delay).omit_if_empty(),
                        defaulted("items", &Sparse::items).omit_if_empty());
}

TEST(Record, OmitIfEmptyLeavesMembersOut) {
  // Only the required id is written, because delay is nullopt and items is empty.
  EXPECT_EQ(to_text(Sparse{"a", std::nullopt, {}}), R"({"id":"a"})");
  // With both filled, both members appear, and dump again sorts the keys.
  EXPECT_EQ(dump(to_value(Sparse{"a", 5, {"x"}})), R"({"delay":5,"id":"a","items":["x"]})");
}

// A tagged value with a payload variant, read through the variant primitive.
struct Action {
  // kind is the index of the matched name in ActionCodec::kNames.
  std::size_t kind = 0;
  std::string target;
};

struct ActionCodec {
  // Indexes 0 and 1 are unit variants and index 2 carries a string payload. The lambda in read
  // relies on that order.
  static constexpr std::array<std::string_view, 3> kNames{"Proxy", "Direct", "Outbound"};
  template <class Src>
  static Result<Action> read(Src& src) {
    // read_variant matches the name and passes its index with an access object. The lambda chooses
    // how to read the payload. Unit variants call unit(), and any failure is passed on through
    // fail.
    return read_variant<Action>(src, kNames, [](std::size_t i, auto& access) -> Result<Action> {
      if (i < 2) {
        if (auto e = access.unit(); !e) return fail(std::move(e.error()));
        return Action{i, {}};
      }
      // access has a dependent type, so the template keyword is needed to call its member template
      // newtype.
      auto target = access.template newtype<Codec<std::string>>();
      if (!target) return fail(std::move(target.error()));
      return Action{i, *target};
    });
  }
};

TEST(Record, PayloadVariants) {
  // A hand-driven reader: skip_ws and eat step past the opening bracket, and next_element reports
  // whether another element follows. first marks that none has been read yet.
  TextReader r(R"([{"Outbound":"b"},"Direct",{"Proxy":null}])");
  r.skip_ws();
  r.eat();
  bool first = true;
  std::vector<Action> got;
  while (*r.next_element(first)) got.push_back(*ActionCodec::read(r));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "b");
  EXPECT_EQ(got[1].kind, 1u);
  EXPECT_EQ(got[2].kind, 0u);

  TextReader bare(R"("Outbound")");
  // A bare "Outbound" carries no payload, while index 2 asks for newtype. Both readers report the
  // same unit-versus-newtype mismatch.
  EXPECT_EQ(ActionCodec::read(bare).error().to_string(), "invalid type: unit variant, expected newtype variant");
  const Value v = "Outbound";
  EXPECT_EQ(ActionCodec::read(v).error().to_string(), "invalid type: unit variant, expected newtype variant");
  // The payload 5 sits at column 13, after the brace, the 10-character quoted name and the colon.
  // The string codec's own message comes back unchanged.
  TextReader wrong(R"({"Outbound":5})");
  EXPECT_EQ(ActionCodec::read(wrong).error().to_string(),
            "invalid type: integer `5`, expected a string at line 1 column 13");
}

struct Single {
  std::string only;
};
constexpr auto describe(Tag<Single>) { return record<Single>("Single", required("only", &Single::only)); }

// With one member the message says "element" rather than "elements". The column is 2, the closing
// bracket of "[]".
TEST(Record, OneMemberRecordSaysElement) {
  EXPECT_EQ(from_text<Single>("[]").error().to_string(),
            "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

struct Strict {
  std::uint32_t a = 0;
  // A fixed-size array: its text must have exactly 4 elements, each within u8 range.
  std::array<std::uint8_t, 4> id{};
};
constexpr auto describe(Tag<Strict>) {
  // deny_unknown_fields turns any unlisted member into an error that names every accepted member.
  return record<Strict>("Strict", required("a", &Strict::a), required("id", &Strict::id)).deny_unknown_fields();
}

TEST(Record, DenyUnknownFieldsAndFixedLengthBytes) {
  // Members may come in any order when read. to_text then writes a before id, following the
  // describe order.
  auto ok = from_text<Strict>(R"({"id":[1,2,3,255],"a":5})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->id, (std::array<std::uint8_t, 4>{1, 2, 3, 255}));
  EXPECT_EQ(to_text(*ok), R"({"a":5,"id":[1,2,3,255]})");
  EXPECT_TRUE(from_text<Strict>(R"([5,[0,0,0,0]])"));

  // This local Case shadows the table's Case only inside this test.
  struct Case {
    std::string text;
    std::string text_error;
    std::string value_error;
  };
  // Covers an unknown member, lengths one short and one long, an element of 256 outside u8, and a
  // string where the array belongs.
  const Case cases[] = {
      {R"({"a":5,"id":[1,2,3,4],"x":1})", "unknown field `x`, expected `a` or `id` at line 1 column 26",
       "unknown field `x`, expected `a` or `id`"},
      {R"({"a":5,"id":[1,2,3]})", "invalid length 3, expected an array of length 4 at line 1 column 19",
       "invalid length 3, expected an array of length 4"},
      {R"({"a":5,"id":[1,2,3,4,5]})", "invalid length 5, expected an array of length 4 at line 1 column 21",
       "invalid length 5, expected an array of length 4"},
      {R"({"a":5,"id":[1,2,3,256]})", "invalid value: integer `256`, expected u8 at line 1 column 22",
       "invalid value: integer `256`, expected u8"},
      {R"({"a":5,"id":"abcd"})", "invalid type: string \"abcd\", expected an array of length 4 at line 1 column 18",
       "invalid type: string \"abcd\", expected an array of length 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text<Strict>(c.text).error().to_string(), c.text_error) << c.text;
    // Every text here is valid JSON, so parse_value succeeds and each failure comes from
    // from_value without a position.
    EXPECT_EQ(from_value<Strict>(*parse_value(c.text)).error().to_string(), c.value_error) << c.text;
  }
  // Records without the switch still skip unknown members.
  EXPECT_TRUE(from_text<Single>(R"({"only":"x","more":[1]})"));
}

}  // namespace
}  // namespace quorb::json
