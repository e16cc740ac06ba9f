// Settings lines and the padding scheme: parsing never fails on the lines,
// a parsed scheme keeps its text, and every size is positive or a check mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/anytls/padding.h"

using namespace quorb;
using namespace quorb::protocol::anytls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  auto lines = parse_settings_lines(input);
  auto scheme = AnyTlsPaddingScheme::parse(as_chars(input));
  if (!scheme) return 0;
  if (scheme->text != as_chars(input) || scheme->md5_hex.size() != 32 || scheme->lines != lines) std::abort();
  for (std::uint32_t i = 0; i < 4; ++i)
    for (auto s : scheme->packet_sizes(i))
      if (s <= 0 && s != kCheckMark) std::abort();
  return 0;
}
