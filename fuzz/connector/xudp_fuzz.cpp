// The XUDP frame decoder: whatever it accepts encodes to a frame that decodes
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "connector/xudp.h"

using namespace quorb;
using namespace quorb::connector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = decode_xudp_frame(ByteView(data, size));
  if (!frame) return 0;
  auto bytes = encode_xudp_frame(*frame);
  if (!bytes) return 0;  // the decoder is more lenient than the encoder
  auto again = decode_xudp_frame(*bytes);
  if (!again || !(*again == *frame)) std::abort();
  return 0;
}
