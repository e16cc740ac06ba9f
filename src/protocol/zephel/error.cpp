/*
 * Implements the ZephelError factories that need more than the inline constructors, and turns both
 * error classes into display text. Each kind's text reads its numbers from values_ in the order
 * the factories stored them, its strings from text_ and target_, and for InvalidMagic the two
 * stored magics. ZephelCarrierError picks its text from whichever variant it holds.
 */
#include "protocol/zephel/error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorb::protocol::zephel {

// Starts from the payload-free constructor and then fills the two magics, since no other
// constructor takes them; values_ stays all zero.
ZephelError ZephelError::invalid_magic(ZephelMagic expected, ZephelMagic got) {
  ZephelError e(Kind::InvalidMagic);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

ZephelError ZephelError::invalid_session_state(std::string_view from, std::string_view to) {
  // from goes to text_ and to goes to target_, which to_string prints in that order.
  return {Kind::InvalidSessionState, from, to};
}

ZephelError ZephelError::invalid_stream_transition(std::uint64_t stream, std::string_view from,
                                                   std::string_view to) {
  // The stream id is set in values_[0] after the string constructor, since no constructor takes
  // both strings and numbers.
  ZephelError e(Kind::InvalidStreamTransition, from, to);
  e.values_[0] = stream;
  return e;
}

ZephelError ZephelError::flow_control_blocked(std::uint64_t stream, std::int64_t window, std::uint64_t need) {
  // The signed window is stored bit for bit as a u64 and cast back in to_string, so a window of -5
  // prints as -5, not as a huge number.
  return {Kind::FlowControlBlocked, stream, static_cast<std::uint64_t>(window), need};
}

std::string ZephelError::to_string() const {
  const auto& v = values_;
  switch (kind_) {
    // fmt/ranges prints each magic as a list of its four byte values.
    case Kind::InvalidMagic: return fmt::format("invalid magic: expected {}, got {}", expected_, got_);
    // The version byte was widened to u64, so it prints as a number, not a character.
    case Kind::UnsupportedVersion: return fmt::format("unsupported Zephel version {}", v[0]);
    case Kind::UnknownMessageType: return fmt::format("unknown Zephel message type 0x{:02x}", v[0]);
    case Kind::Truncated: return fmt::format("frame is truncated: need at least {} bytes, got {}", v[0], v[1]);
    case Kind::InvalidHeaderLength: return fmt::format("invalid header length {}, minimum is {}", v[0], v[1]);
    case Kind::InvalidTotalLength:
      return fmt::format("invalid total frame length: header {}, body {}, total {}", v[0], v[1], v[2]);
    case Kind::FieldTooLong: return fmt::format("field {} exceeds the protocol length limit", text_);
    case Kind::InvalidTlv: return fmt::format("invalid tlv encoding at extension index {}", v[0]);
    case Kind::ExtensionCountMismatch:
      return fmt::format("extension count mismatch: expected {}, parsed {}", v[0], v[1]);
    case Kind::BodyTooLong: return "message body length exceeds u32::MAX";
    case Kind::MissingKeyMaterial: return "header is missing required key material";
    case Kind::UnknownKeyId: return fmt::format("unknown key id {}", v[0]);
    case Kind::AuthenticationFailed: return "authentication failed";
    case Kind::ReplayDetected: return "replay detected for the current frame";
    case Kind::UnknownStream: return fmt::format("unknown stream {}", v[0]);
    case Kind::InvalidStreamIdParity:
      return fmt::format("invalid stream ID parity: client must use odd IDs, got {}", v[0]);
    case Kind::InvalidSessionState:
      return fmt::format("invalid session state transition from {} to {}", text_, target_);
    case Kind::InvalidStreamTransition:
      return fmt::format("invalid stream {} state transition from {} to {}", v[0], text_, target_);
    case Kind::SessionBufferLimit:
      return fmt::format("session buffered bytes {} exceeded the configured session limit", v[0]);
    case Kind::StreamBufferLimit:
      return fmt::format("stream {} exceeded the configured write buffer limit with {} bytes buffered", v[0], v[1]);
    case Kind::ChunkAdvance:
      return fmt::format("attempted to advance an in-flight chunk by {} bytes, but only {} bytes remain", v[0], v[1]);
    case Kind::InvalidPaddingProfile: return fmt::format("invalid workload padding profile: {}", text_);
    case Kind::InvalidTransportProfile: return fmt::format("invalid Zephel transport profile: {}", text_);
    case Kind::UnknownStreamKind: return fmt::format("unknown stream kind 0x{:02x}", v[0]);
    case Kind::UnknownErrorCode: return fmt::format("unknown Zephel error code 0x{:08x}", v[0]);
    case Kind::UnknownGoAwayReason: return fmt::format("unknown GoAway reason 0x{:08x}", v[0]);
    case Kind::FlowControlBlocked:
      return fmt::format("flow control blocked: stream {} send window is {} bytes, need {}", v[0],
                         static_cast<std::int64_t>(v[1]), v[2]);
    case Kind::KeepaliveTimeout: return "keepalive timeout: no Pong received within the configured timeout";
    case Kind::ResumeFailed: return fmt::format("session resume failed: {}", text_);
  }
  // Reached only for a kind value outside the enumerators, which yields an empty string.
  return {};
}

std::string ZephelCarrierError::to_string() const {
  // Tries the protocol variant, then I/O; the only case left is Closed.
  if (const auto* e = protocol()) return fmt::format("carrier protocol error: {}", e->to_string());
  if (const auto* e = io()) return fmt::format("carrier I/O error: {}", e->to_string());
  return "carrier closed before a complete frame was received";
}

}  // namespace quorb::protocol::zephel
