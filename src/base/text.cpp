/*
 * Folds ASCII case, finds ASCII control bytes, gives the messages for decimal parse faults and
 * normalizes setting names. The name normalizer joins the Unicode trim from utf8.cpp with the
 * ASCII lower-casing here.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace quorb {
namespace {

// Only bytes 'A' to 'Z' change, so the bytes of multi-byte UTF-8 characters (all 0x80 or above)
// pass through untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view decimal_fault_text(DecimalFault fault) {
  switch (fault) {
    case DecimalFault::Empty:
      return "cannot parse integer from empty string";
    case DecimalFault::InvalidDigit:
      return "invalid digit found in string";
    case DecimalFault::Overflow:
      // Overflow breaks out to the shared return below, which also answers any value outside the
      // three enumerators.
      break;
  }
  return "number too large to fit in target type";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::size_t> find_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Read as unsigned, so UTF-8 bytes (0x80 and above) are not taken as negative and counted
    // below 0x20.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return i;
  }
  return std::nullopt;
}

// Trimming runs before lower-casing, so Unicode white space such as U+00A0 is cut from both ends.
std::string normalize_name(std::string_view text) { return ascii_lower(trim_white_space(text)); }

}  // namespace quorb
