#pragma once
// gRPC message framing around a "Hunk" (one protobuf bytes field, number 1).
// A message: compressed flag (1 byte, 0), length (u32 big-endian), the Hunk.
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace quorb::transport {

// The message carrying data as one Hunk occurrence.
Bytes grpc_hunk_message(ByteView data);

// The whole length (header included) of the message at the front of buf,
// once buf holds more than 4 bytes.
std::optional<std::uint64_t> grpc_message_length(ByteView buf);

// Unpacks one whole message and appends the data of its Hunk occurrences to
// out. The error is the reason text.
Result<void, std::string> grpc_unpack_hunk_message(ByteView message, Bytes& out);

}  // namespace quorb::transport
