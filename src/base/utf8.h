#pragma once
// UTF-8 checks for text taken from the wire.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorb {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;  // 0: the input ends inside a sequence

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string to_string() const;
};

// None when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
std::optional<Utf8Error> check_utf8(std::string_view text);
// text with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace quorb
