// The AnyTLS frame reader: the frames it yields, encoded again, are the
// bytes it consumed, however the input is split; it stops only at a command
// above 10.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/anytls/frame.h"

using namespace quorb;
using namespace quorb::protocol::anytls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  ByteView input(data + 1, size - 1);
  FrameReader reader;
  Bytes out;
  bool failed = false;
  for (std::size_t off = 0; off < input.size() && !failed; off += step) {
    reader.feed(input.subspan(off, std::min(step, input.size() - off)));
    for (;;) {
      auto next = reader.next();
      if (!next) {
        failed = true;
        break;
      }
      if (!*next) break;
      if ((*next)->command > kMaxCommand || (*next)->payload.size() > kMaxFramePayload) std::abort();
      Bytes wire = encode_frame(**next);
      out.insert(out.end(), wire.begin(), wire.end());
    }
  }
  if (out.size() > input.size() || !std::equal(out.begin(), out.end(), input.begin())) std::abort();
  if (failed && input[out.size()] <= kMaxCommand) std::abort();
  if (!failed && out.size() + reader.buffered() != input.size()) std::abort();
  // A frame still waiting for its payload hands out the part that is in.
  if (auto header = reader.waiting_header()) {
    const std::size_t have = reader.buffered() - kFrameHeaderSize;
    auto partial = reader.take_partial();
    if (have >= header->length || partial.payload.size() != have || partial.command != header->command ||
        reader.buffered() != 0)
      std::abort();
  }
  return 0;
}
