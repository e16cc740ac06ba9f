#pragma once
// Reader errors: a message and, for errors met in JSON text, the line and
// column where reading stopped. Display: "<message> at line L column C", or
// the message alone when there is no position.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorb::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  std::string to_string() const;
};

template <class T>
using Result = quorb::Result<T, Error>;

// Syntax faults of the text reader.
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_text(Syntax code);

// A JSON number as the reader classifies it: non-negative integers as U64,
// negative ones as I64, everything else (fractions, exponents, -0, integers
// beyond 64 bits) as F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number of_u64(std::uint64_t v) { return {Kind::U64, v, 0, 0}; }
  static Number of_i64(std::int64_t v) { return {Kind::I64, 0, v, 0}; }
  static Number of_f64(double v) { return {Kind::F64, 0, 0, v}; }
};

// Descriptions of an unexpected value, used as the first part of the
// "invalid type" and "invalid value" messages.
std::string describe_number(const Number& n);   // integer `5`, floating point `1.5`
std::string describe_bool(bool b);              // boolean `true`
std::string describe_string(std::string_view s);  // string "abc"
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
inline constexpr std::string_view kUnitVariant = "unit variant";

// Message templates of the typed readers (no position).
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_length(std::size_t len, std::string_view expected);
Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);

}  // namespace quorb::json
