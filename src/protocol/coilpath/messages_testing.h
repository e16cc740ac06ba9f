#pragma once
// Message pieces the client never uses, for tests, fuzzing and benchmarks:
// writers for the node's side of the exchange, and the typed-record path for
// StreamData that the direct writer and reader must agree with.
#include <optional>

#include "base/bytes.h"
#include "protocol/coilpath/messages.h"

namespace quorb::protocol::coilpath {

Bytes server_hello_json(const ServerHello& hello);
Bytes goaway_json(const GoAway& msg);

Bytes stream_data_json_generic(const StreamData& msg);
std::optional<StreamData> parse_stream_data_generic(ByteView json);

}  // namespace quorb::protocol::coilpath
