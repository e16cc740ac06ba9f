// Fuzz target of the JSON text reader: the generic value, the tree, skipping,
// and a typed record read from text and from the parsed value, with
// write-and-read-back checks. Any broken invariant aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/tree.h"

namespace fuzz_json {

using namespace quorb::json;

// Shade, Item and Doc are small described records that cover an enumeration, an alias, optional
// and defaulted fields, a nested list, a map and a free Value.
enum class Shade : std::uint8_t { Light, Dark };
constexpr auto describe(Tag<Shade>) { return enumeration<Shade>("Shade", "light", "dark"); }

struct Item {
  std::string id;
  std::optional<std::uint16_t> port;
  Shade shade = Shade::Light;
};
constexpr auto describe(Tag<Item>) {
  // "name" is an alias of "id", so either key fills Item::id.
  return record<Item>("Item", required("id", &Item::id).alias("name"), optional("port", &Item::port),
                      defaulted("shade", &Item::shade));
}

struct Doc {
  std::string id;
  std::vector<Item> items;
  std::map<std::string, std::string> tags;
  std::optional<double> rate;
  std::int64_t n = 0;
  std::uint32_t m = 0;
  bool on = false;
  Value any;
};
constexpr auto describe(Tag<Doc>) {
  return record<Doc>("Doc", required("id", &Doc::id), defaulted("items", &Doc::items), defaulted("tags", &Doc::tags),
                     optional("rate", &Doc::rate), defaulted("n", &Doc::n), defaulted("m", &Doc::m),
                     defaulted("on", &Doc::on), defaulted("any", &Doc::any));
}

void check(bool ok) {
  if (!ok) std::abort();
}

// A record that was read writes text that reads back to the same text.
void check_round_trip(const Doc& doc) {
  const std::string once = to_text(doc);
  auto again = from_text<Doc>(once);
  check(again.has_value() && to_text(*again) == once);
  // Comparing the dumped values also ties the re-read record to the original record, not just to
  // its own text.
  check(dump(to_value(*again)) == dump(to_value(doc)));
}

}  // namespace fuzz_json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = parse_value(text);
  auto tree = parse_tree(text);
  // The value parser and the tree parser must agree on acceptance, and on success the tree must
  // convert to the same value.
  check(value.has_value() == tree.has_value());
  if (value) {
    check(to_value(*tree) == *value);
    const std::string once = dump(*value);
    auto again = parse_value(once);
    // Dumped text must be a fixed point: parsing it and dumping again gives the same text.
    check(again.has_value() && dump(*again) == once);
    TextReader skip(text);
    // Skipping one value without building it must succeed and reach the end of the input whenever
    // the full parse does.
    check(skip.ignore_value().has_value() && skip.end().has_value());
  } else {
    // On failure, both parsers must report the same message, with a position.
    check(value.error().to_string() == tree.error().to_string());
    check(value.error().has_position());
  }

  auto doc = from_text<Doc>(text);
  if (doc) {
    check_round_trip(*doc);
  } else {
    // A failed typed read must carry a position.
    check(doc.error().has_position());
  }
  if (value) {
    // Reading Doc from the parsed value rather than from text exercises the value reader; only its
    // successes are round-tripped.
    auto from_value_doc = from_value<Doc>(*value);
    if (from_value_doc) check_round_trip(*from_value_doc);
  }
  return 0;
}
