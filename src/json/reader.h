#pragma once
// Strict JSON text reader. A cursor over UTF-8 text with the pieces the typed
// readers are built from: scalars, container steps, skipping, and a depth
// budget of 128 (opening a level when one is left fails with "recursion
// limit exceeded", so at most 127 levels are open at once). Positions are
// 1-based lines and byte columns; an error "at" a byte that was consumed
// points at it, an error at the next byte points one further.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/error.h"

namespace quorb::json {

using Value = nlohmann::json;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Reads from a view: the text must outlive the reader.
class TextReader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit TextReader(std::string_view text) : text_(text) {}

  // Next byte (0-255) or -1 at the end; eat() consumes it.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void eat() { ++pos_; }
  // Skips blanks (space, tab, CR, LF) and returns peek().
  int skip_ws();
  std::size_t offset() const { return pos_; }

  Position position() const;       // of the last byte consumed
  Position peek_position() const;  // of the next byte
  Error error(Syntax code) const;
  Error peek_error(Syntax code) const;
  // Gives an error that has no position the current one.
  Error fix(Error e) const;

  // Scalars. parse_ident follows an eaten first letter; parse_number starts
  // at '-' or a digit; parse_string at the opening quote.
  Result<void> parse_ident(std::string_view rest);
  Result<Number> parse_number();
  Result<std::string> parse_string();
  // Consumes the scalar at the cursor and returns "invalid type: <it>,
  // expected <expected>" positioned after it ("sequence"/"map" for a bracket,
  // which stays unread), or the syntax error met on the way.
  Error peek_invalid_type(std::string_view expected);

  // Containers. enter() takes a level before the bracket is eaten and fails
  // when the budget runs out; leave() gives it back.
  std::optional<Error> enter();
  void leave() { ++depth_; }
  // Steps of an open array: true when an element starts at the cursor,
  // false when ']' is next (not eaten).
  Result<bool> next_element(bool& first);
  // Steps of an open object: the next key (colon not yet read), or none
  // when '}' is next (not eaten).
  Result<std::optional<std::string>> next_key(bool& first);
  Result<void> parse_object_colon();
  // Closing brackets, after the last element or member was read.
  Result<void> end_seq();
  Result<void> end_map();
  // Skips one well-formed value of any depth without using the budget.
  Result<void> ignore_value();
  // Only white space may follow the document.
  Result<void> end();

 private:
  Result<void> parse_escape(std::string* out);
  Result<std::uint16_t> decode_hex_escape();
  Result<void> scan_string(std::string* out);
  Result<void> ignore_integer();
  Result<void> ignore_decimal();
  Result<void> ignore_exponent();
  Position position_of(std::size_t index) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = kDepthBudget;
};

// The generic value of a number (U64 unsigned, I64 signed, F64 float).
Value number_value(const Number& n);

// A generic value: the whole text as one JSON value with only white space
// after it. Objects keep one member per name (a repeated name keeps the later
// value) in ascending byte order of the names.
Result<Value> parse_value(std::string_view text);
// The generic value at the reader's cursor; nested levels use its budget.
Result<Value> read_value(TextReader& r);

}  // namespace quorb::json
