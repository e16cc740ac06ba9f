#pragma once
// JSON pieces shared by the message and profile readers.
#include <array>
#include <cstddef>
#include <string_view>

#include "json/record.h"

namespace quorb::protocol::coilpath {

// An enumeration read and written by name whose values are not positions.
template <class E, const auto& Names, const auto& Values>
struct NamedEnumCodec {
  static json::Result<E> read(json::TextReader& r) { return json::read_variant<E>(r, Names, pick); }
  static json::Result<E> read(const json::Value& v) { return json::read_variant<E>(v, Names, pick); }
  static std::string_view name_of(E e) {
    for (std::size_t i = 0; i < Values.size(); ++i) {
      if (Values[i] == e) return Names[i];
    }
    return Names[0];
  }
  static json::Value to_value(E e) { return json::Value(std::string(name_of(e))); }
  static void write(json::Writer& w, E e) { w.string_value(name_of(e)); }

 private:
  static constexpr auto pick = [](std::size_t i, auto& access) -> json::Result<E> {
    if (auto e = access.unit(); !e) return fail(std::move(e.error()));
    return Values[i];
  };
};

}  // namespace quorb::protocol::coilpath
