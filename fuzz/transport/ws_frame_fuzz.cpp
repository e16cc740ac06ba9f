// Server frames and the server's opening reply, as the WebSocket client
// receives them. The first byte picks how the rest is cut into reads.
#include <cstddef>
#include <cstdint>

#include "transport/ws_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorb;
  using namespace quorb::transport;
  if (size == 0) return 0;
  std::size_t step = (data[0] % 64) + 1;
  ByteView input(data + 1, size - 1);

  (void)ws_check_response(input, "dGhlIHNhbXBsZSBub25jZQ==");

  WsFrameDecoder decoder;
  Bytes buf;
  std::size_t fed = 0;
  for (;;) {
    auto r = decoder.next(buf);
    if (!r) break;
    if (r->consumed == 0 && !r->event) {
      if (fed == input.size()) break;
      std::size_t n = std::min(step, input.size() - fed);
      buf.insert(buf.end(), input.begin() + static_cast<std::ptrdiff_t>(fed),
                 input.begin() + static_cast<std::ptrdiff_t>(fed + n));
      fed += n;
      continue;
    }
    if (r->event && r->event->payload.size() > buf.size()) __builtin_trap();
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->consumed));
  }
  return 0;
}
