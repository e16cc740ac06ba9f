// Zephel frames as a carrier delivers them: in pieces of any size. Every
// decoded frame re-encodes to bytes that decode and encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/zephel/codec.h"

using namespace quorb;
using namespace quorb::protocol::zephel;

namespace {

const std::uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes reencode(const ZephelFrame& f) {
  auto e = zephel_encode_frame(f, f.body, kKey);
  if (!e) std::abort();  // a decoded frame always fits the encoder's limits
  if (e->bytes.size() != std::size_t{f.header_len} + f.payload_len) std::abort();
  return std::move(e->bytes);
}

ZephelFrame decode_whole(const Bytes& bytes) {
  ZephelRecvBuffer buf(16);
  buf.append(bytes);
  auto r = zephel_decode_frame(buf);
  if (!r || !*r || !buf.empty()) std::abort();
  if (!verify_frame_tag(**r, kKey)) std::abort();
  return std::move(**r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the piece size.
  const std::size_t piece = data[0] % 64 + 1;
  ByteView input(data + 1, size - 1);
  ZephelRecvBuffer buf(32);
  std::size_t at = 0;
  while (true) {
    auto r = zephel_decode_frame(buf);
    if (!r) break;  // fatal for a carrier
    if (*r) {
      const ZephelFrame& f = **r;
      if (f.body.size() != f.payload_len || f.tag_offset + 32 != f.header_len) std::abort();
      const Bytes once = reencode(f);
      const Bytes twice = reencode(decode_whole(once));
      if (once != twice) std::abort();
      continue;
    }
    if (at == input.size()) break;
    const std::size_t n = std::min(piece, input.size() - at);
    buf.append(input.subspan(at, n));
    at += n;
  }
  return 0;
}
