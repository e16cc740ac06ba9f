#include "json/record.h"

#include <fmt/format.h>

namespace quorb::json::detail {

std::string record_expecting(std::string_view kind, std::string_view name) {
  return fmt::format("{} {}", kind, name);
}

Error record_too_short(std::size_t index, std::string_view kind, std::string_view name, std::size_t count) {
  return invalid_length(index, fmt::format("{} {} with {} element{}", kind, name, count, count == 1 ? "" : "s"));
}

Error too_many_elements(std::size_t len) { return invalid_length(len, "fewer elements in array"); }

Result<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(unknown_variant(name, names));
}

Result<std::size_t> read_variant_name(TextReader& r, std::span<const std::string_view> names) {
  auto name = read_string(r, "variant identifier");
  if (!name) return fail(std::move(name.error()));
  auto idx = find_variant(*name, names);
  if (!idx) return fail(r.fix(std::move(idx.error())));
  return idx;
}

Error unit_for_newtype() { return invalid_type(kUnitVariant, "newtype variant"); }

Error not_single_key() { return invalid_value(kMap, "map with a single key"); }

}  // namespace quorb::json::detail
