/*
 * Returns a copy in which only the ASCII capitals are lowered; all other bytes pass unchanged.
 */
#include "tls/text.h"

namespace quorb::tls {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quorb::tls
