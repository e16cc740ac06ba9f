/*
 * Checks and repairs UTF-8 and recognizes Unicode white space. sequence_at measures one sequence
 * at a position and is shared by check_utf8, which stops at the first bad sequence, and by
 * utf8_lossy, which replaces each bad one and goes on. white_space_len matches White_Space
 * characters by their encoded bytes, and trim_white_space applies it from both ends.
 */
#include "base/utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace quorb {
namespace {

// Length of the well-formed sequence at text[i], or the error of it: a
// negative value -k means k bytes form an invalid prefix (k >= 1), and
// kIncomplete that the text ends inside the sequence.
constexpr int kIncomplete = 0;

// The lead byte sets how many continuation bytes follow and the range for the first of them; later
// ones must be 0x80..0xBF. For E2 82 41, byte 41 fails at k=2, giving -2: E2 82 is the bad prefix.
int sequence_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 would only start overlong forms, so like 80..BF and F5..FF they fall to the -1
  // branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs A0 or more (no overlong forms); ED allows at most 9F (no surrogates).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs 90 or more (no overlong forms); F4 allows at most 8F, which caps the text at
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Reached only while every byte so far is valid, so a truncated but well-begun sequence
    // reports incomplete rather than invalid.
    if (i + k >= text.size()) return kIncomplete;
    std::uint8_t b = byte(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    int n = sequence_at(text, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    // -n gives the error length; kIncomplete (0) becomes error_len 0. i is where the bad sequence
    // starts, since everything before it was valid.
    return Utf8Error{i, static_cast<std::size_t>(-n)};
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    int n = sequence_at(text, i);
    if (n > 0) {
      out.append(text.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else if (n == kIncomplete) {
      out.append(kReplacement);
      break;
    } else {
      out.append(kReplacement);
      // Skips only the bad prefix; the next byte is measured afresh. E2 82 41 gives U+FFFD then
      // "A".
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::size_t white_space_len(std::string_view text, std::size_t i) {
  // Bytes past the end read as 0, which matches no pattern, so lookahead never reads outside text.
  auto b = [&](std::size_t k) -> unsigned { return k < text.size() ? static_cast<std::uint8_t>(text[k]) : 0u; };
  unsigned c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2) {
    unsigned c1 = b(i + 1), c2 = b(i + 2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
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
    // The white space must end exactly at end. For "a" C2 A0, lead moves from 2 to 1, n is 2 and
    // 1+2 equals 3, so end becomes 1.
    if (n == 0 || lead + n != end) break;
    end = lead;
  }
  return text.substr(0, end);
}

}  // namespace quorb
