#pragma once
// UTF-8 checks and Unicode white space for text taken from the wire or from
// settings.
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

// The length in bytes of the Unicode White_Space character at text[i]; 0
// when there is none.
std::size_t white_space_len(std::string_view text, std::size_t i);
// text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace quorb
