// The frame splitter over outside bytes: whatever it accepts encodes back to
// the same bytes, frame by frame, and every frame decodes alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/coilpath/frame.h"

using namespace quorb;
using namespace quorb::protocol::coilpath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  // A small limit as well, so that the limit paths are met.
  for (std::size_t limit : {std::size_t{64}, COILPATH_MAX_PAYLOAD_LEN}) {
    auto frames = coilpath_split_frames(in, limit);
    if (!frames) continue;
    Bytes again;
    for (const auto& f : *frames) {
      auto enc = coilpath_encode_frame(f, limit);
      if (!enc) std::abort();
      auto one = coilpath_decode_frame(**enc, limit);
      if (!one || one->length != f.length) std::abort();
      put_bytes(again, **enc);
    }
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
  }
  return 0;
}
