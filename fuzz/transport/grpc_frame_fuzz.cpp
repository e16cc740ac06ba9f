// gRPC response bodies as H2TransportStream unpacks them: whole messages are
// taken off the front of the buffer and their Hunks decoded.
#include <cstddef>
#include <cstdint>

#include "transport/grpc_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorb;
  using namespace quorb::transport;
  ByteView raw(data, size);
  Bytes out;
  (void)grpc_unpack_hunk_message(raw, out);
  while (auto total = grpc_message_length(raw)) {
    if (*total > raw.size()) break;
    out.clear();
    if (!grpc_unpack_hunk_message(raw.first(static_cast<std::size_t>(*total)), out)) break;
    if (out.size() > *total) __builtin_trap();
    raw = raw.subspan(static_cast<std::size_t>(*total));
  }
  return 0;
}
