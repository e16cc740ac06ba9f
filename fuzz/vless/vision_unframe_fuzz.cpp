// Vision unframing: the output does not depend on how the input is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/vless/vision_codec.h"

using namespace quorb;
using namespace quorb::protocol::vless;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the split; a user id of zeros makes an echo easy to hit.
  const std::size_t step = data[0] % 32 + 1;
  ByteView wire(data + 1, size - 1);
  const VisionUserId id{};
  VisionCodec whole(id);
  VisionCodec split(id);
  Bytes a;
  Bytes b;
  auto r = whole.unframe(wire, a);
  int direct = r.read_direct;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    direct -= split.unframe(wire.subspan(at, std::min(step, wire.size() - at)), b).read_direct;
  }
  if (a != b || direct != 0 || whole.read_raw() != split.read_raw() || a.size() > wire.size()) std::abort();
  return 0;
}
