#pragma once
// ASCII letter case for names, header fields and option words: only A to Z
// change, whatever the process locale.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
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

enum class DecimalFault : std::uint8_t { Empty, InvalidDigit, Overflow };

// An unsigned decimal: an optional "+", then ASCII digits only ("+" alone is
// an invalid digit). A byte that is not a digit wins over overflow.
template <class T>
std::expected<T, DecimalFault> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalFault::Empty);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(DecimalFault::InvalidDigit);
  T value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalFault::InvalidDigit);
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) overflow = true;
    if (!overflow) value = static_cast<T>(value * 10 + digit);
  }
  if (overflow) return std::unexpected(DecimalFault::Overflow);
  return value;
}

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view decimal_fault_text(DecimalFault fault);

}  // namespace quorb
