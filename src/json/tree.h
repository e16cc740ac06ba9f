#pragma once
// A document tree that keeps what the generic value drops: members in text
// order with repeated names kept, and the line and column where each value
// starts (1-based, columns in bytes).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/reader.h"

namespace quorb::json {

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string string;
  // Array elements, or object members in text order with repeated names kept.
  std::vector<Node> children;
  std::string key;  // the name of an object member
  std::size_t line = 0;
  std::size_t column = 0;

  // The first member with this name, or null.
  const Node* find(std::string_view name) const;
};

// The whole text as one tree; only white space may follow the value.
Result<Node> parse_tree(std::string_view text);

// The generic value of a tree: a repeated name keeps the later value.
Value to_value(const Node& node);

}  // namespace quorb::json
