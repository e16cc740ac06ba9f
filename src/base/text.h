#pragma once
// ASCII letter case for names, header fields and option words: only A to Z
// change, whatever the process locale.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorb {

std::string ascii_lower(std::string_view s);
bool ascii_iequal(std::string_view a, std::string_view b);
// Index of the first ASCII control character (below 0x20, or 0x7F), if any.
std::optional<std::size_t> find_control_char(std::string_view s);
// How names of settings compare: trimmed, ASCII letters lower-cased.
std::string normalize_name(std::string_view text);

}  // namespace quorb
