/*
 * Checks a byte string for well-formed UTF-8 by walking one sequence at a time. The lead byte
 * fixes the sequence length and the allowed range of the second byte. Any lead byte outside these
 * ranges is refused, including 80..C1 and F5..FF.
 */
#include "protocol/shadowsocks/detail/utf8.h"

namespace quorb::protocol::shadowsocks::detail {

bool is_utf8(ByteView text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t b = text[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The narrowed second-byte ranges exclude overlong forms (E0, F0), surrogates (ED) and
      // values above U+10FFFF (F4). For example, E0 80 80 fails because 80 is below A0.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails here, before any byte past the end is read.
    if (text.size() - i < len) return false;
    if (text[i + 1] < lo || text[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((text[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace quorb::protocol::shadowsocks::detail
