#pragma once
// Unicode white space of text taken from the wire.
#include <cstddef>
#include <string_view>

namespace quorb::proxy::detail {

// Unicode White_Space at text[i]; its length in bytes, 0 when not white space.
std::size_t white_space_len(std::string_view text, std::size_t i);
// Without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace quorb::proxy::detail
