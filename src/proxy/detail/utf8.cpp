/*
 * Measures and strips Unicode white space in UTF-8 text byte by byte, without decoding code
 * points. white_space_len matches the fixed byte sequences at one position, and trim_white_space
 * applies it from the front and, after stepping back to a lead byte, from the back.
 */
#include "proxy/detail/utf8.h"

#include <cstdint>

namespace quorb::proxy::detail {

std::size_t white_space_len(std::string_view text, std::size_t i) {
  // Positions past the end read as 0, which no case matches, so a sequence cut off by the end of
  // text is not white space.
  auto b = [&](std::size_t k) -> unsigned { return k < text.size() ? static_cast<std::uint8_t>(text[k]) : 0u; };
  unsigned c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2) {
    unsigned c1 = b(i + 1), c2 = b(i + 2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = white_space_len(text, start);
    if (n == 0) break;
    start += n;
  }
  text.remove_prefix(start);
  // From the back: find the last character that is not white space.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t lead = end - 1;
    while (lead > 0 && (static_cast<std::uint8_t>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    std::size_t n = white_space_len(text, lead);
    // Example: a text ending in E3 80 80 steps lead back over two continuation bytes, the match of
    // length 3 reaches end exactly, so end moves to lead.
    if (n == 0 || lead + n != end) break;
    end = lead;
  }
  return text.substr(0, end);
}

}  // namespace quorb::proxy::detail
