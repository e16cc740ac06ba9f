// GoAway bodies come from the server; accepted ones encode back to a body
// that decodes to the same details.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/zephel/codec.h"

using namespace quorb;
using namespace quorb::protocol::zephel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = decode_go_away_body({data, size});
  if (!r || !*r) return 0;
  const ZephelGoAway& g = **r;
  if (g.reason > 4) std::abort();
  auto body = encode_go_away_body(g);
  if (!body) return 0;  // a message grown past 65535 bytes by replacement characters
  auto again = decode_go_away_body(*body);
  if (!again || !*again || **again != g) std::abort();
  return 0;
}
