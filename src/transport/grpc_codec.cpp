/*
 * Builds and parses gRPC length-prefixed messages whose payload is a protobuf message holding only
 * field-1 bytes occurrences. grpc_hunk_message writes the tag, varint length and data after a
 * reserved 5-byte header, then fills the header. grpc_message_length tells how many buffered bytes
 * a whole message needs. grpc_unpack_hunk_message checks that header against the message and
 * appends each occurrence's data in order.
 */
#include "transport/grpc_codec.h"

#include <fmt/format.h>

namespace quorb::transport {

namespace {
constexpr std::uint8_t kHunkDataTag = 0x0a;  // field 1, length-delimited
constexpr std::size_t kHeader = 5;

void put_varint(Bytes& out, std::uint64_t v) {
  // Seven bits per byte, low bits first, high bit set on all but the last; e.g. 300 becomes 0xac
  // 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

Bytes grpc_hunk_message(ByteView data) {
  Bytes out;
  // One tag byte plus at most ten varint bytes for a 64-bit length.
  out.reserve(kHeader + 1 + 10 + data.size());
  out.resize(kHeader);
  out.push_back(kHunkDataTag);
  put_varint(out, data.size());
  put_bytes(out, data);
  out[0] = 0;
  // Filled last, once the payload size is known.
  store_be32(out.data() + 1, static_cast<std::uint32_t>(out.size() - kHeader));
  return out;
}

std::optional<std::uint64_t> grpc_message_length(ByteView buf) {
  if (buf.size() < kHeader) return std::nullopt;
  // E.g. a header of 00 00 00 00 07 gives 12 bytes.
  return kHeader + std::uint64_t{load_be32(buf.data() + 1)};
}

Result<void, std::string> grpc_unpack_hunk_message(ByteView msg, Bytes& out) {
  if (msg.size() < kHeader) return fail(std::string("grpc message frame too short (need 5 header bytes)"));
  std::size_t n = load_be32(msg.data() + 1);
  std::size_t have = msg.size() - kHeader;
  if (have < n) return fail(fmt::format("grpc message truncated: expected {} payload bytes, got {}", n, have));
  if (have > n) return fail(std::string("gRPC frame decoder left trailing bytes"));
  if (msg[0] != 0) return fail(std::string("compressed gRPC Hunk is unsupported"));

  ByteView hunk = msg.subspan(kHeader);
  std::size_t pos = 0;
  while (pos < hunk.size()) {
    if (hunk[pos] != kHunkDataTag) return fail(fmt::format("unsupported protobuf hunk field tag 0x{:02x}", hunk[pos]));
    ++pos;
    std::uint64_t len = 0;
    for (int i = 0;; ++i) {
      if (i == 10) return fail(std::string("protobuf varint overflow"));
      if (pos >= hunk.size()) return fail(std::string("protobuf varint truncated"));
      std::uint8_t b = hunk[pos++];
      // The tenth byte carries only bit 63, so any value above 1 cannot fit.
      if (i == 9 && b > 1) return fail(std::string("protobuf varint overflow"));
      len |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (!(b & 0x80)) break;
    }
    // Keeps pos + len from wrapping before the bounds check.
    if (len > SIZE_MAX - pos) return fail(std::string("protobuf hunk length overflow"));
    std::size_t end = pos + static_cast<std::size_t>(len);
    if (end > hunk.size()) return fail(std::string("protobuf hunk data truncated"));
    out.insert(out.end(), hunk.begin() + static_cast<std::ptrdiff_t>(pos),
               hunk.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  return {};
}

}  // namespace quorb::transport
