#pragma once
// CoilPath frames: a 22-byte header (type, flags, stream id, sequence,
// payload length; big-endian) and a JSON payload. Sans-I/O and stateless.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace quorb::protocol::coilpath {

// Shared, immutable bytes: frames and encoded frames hand these around without copying.
using SharedBytes = std::shared_ptr<const Bytes>;

inline constexpr std::size_t COILPATH_FRAME_HEADER_LEN = 22;
inline constexpr std::size_t COILPATH_MAX_PAYLOAD_LEN = 1048576;

enum class CoilPathFrameType : std::uint8_t {
  ClientHello = 0x01,
  ServerHello = 0x02,
  Reserved03 = 0x03,
  Reserved04 = 0x04,
  OpenStream = 0x10,
  StreamData = 0x11,
  Datagram = 0x12,
  Reserved13 = 0x13,
  Reserved14 = 0x14,
  CloseStream = 0x15,
  GoAway = 0x20,
  Reserved7F = 0x7F,
};

// The frame type of a wire byte; none for a byte outside the twelve values.
std::optional<CoilPathFrameType> frame_type_from_byte(std::uint8_t b);

enum class CoilPathErrorCode : std::uint16_t {
  Ok = 0x0000,
  MalformedFrame = 0x1001,
  FrameTooLarge = 0x1002,
  UnsupportedFrame = 0x1003,
  VersionMismatch = 0x1004,
  AuthFailed = 0x2001,
  ReplayRejected = 0x2002,
  ProfileMismatch = 0x2003,
  QuotaExceeded = 0x3001,
  FlowControlViolation = 0x3002,
  SessionClosed = 0x4001,
  Internal = 0x5001,
};

// Every declared code, in table order.
inline constexpr CoilPathErrorCode kAllErrorCodes[] = {
    CoilPathErrorCode::Ok,           CoilPathErrorCode::MalformedFrame,     CoilPathErrorCode::FrameTooLarge,
    CoilPathErrorCode::UnsupportedFrame, CoilPathErrorCode::VersionMismatch, CoilPathErrorCode::AuthFailed,
    CoilPathErrorCode::ReplayRejected, CoilPathErrorCode::ProfileMismatch,  CoilPathErrorCode::QuotaExceeded,
    CoilPathErrorCode::FlowControlViolation, CoilPathErrorCode::SessionClosed, CoilPathErrorCode::Internal,
};

// "MalformedFrame"; the variant name that also travels in JSON.
std::string_view error_code_name(CoilPathErrorCode code);
// "malformed_frame"; any number outside the table reads as "internal".
std::string_view error_code_label(CoilPathErrorCode code);
// The declared code of a number; none outside the table.
std::optional<CoilPathErrorCode> error_code_from_value(std::uint16_t value);

struct CoilPathError {
  std::string_view message;  // always a literal
  CoilPathErrorCode code = CoilPathErrorCode::Internal;

  // "MalformedFrame: frame header too short"
  std::string to_string() const;
  bool operator==(const CoilPathError&) const = default;
};

template <class T>
using CoilPathResult = Result<T, CoilPathError>;

struct CoilPathFrame {
  SharedBytes payload;
  std::uint64_t stream_id = 0;
  std::uint64_t sequence = 0;
  std::uint32_t length = 0;
  std::uint8_t flags = 0;
  CoilPathFrameType frame_type = CoilPathFrameType::ClientHello;

  // Flags 0, length from the payload; fails when the payload is 2^32 bytes or longer.
  static CoilPathResult<CoilPathFrame> make(CoilPathFrameType type, std::uint64_t stream_id, std::uint64_t sequence,
                                            Bytes payload);
  ByteView payload_view() const { return payload ? ByteView(*payload) : ByteView(); }
};

// Header and payload in one buffer of 22 + N bytes.
CoilPathResult<SharedBytes> coilpath_encode_frame(const CoilPathFrame& frame, std::size_t max_payload);
// The same buffer, owned (for queues of Bytes).
CoilPathResult<Bytes> coilpath_encode_frame_bytes(const CoilPathFrame& frame, std::size_t max_payload);
// Exactly one frame; the payload is copied.
CoilPathResult<CoilPathFrame> coilpath_decode_frame(ByteView bytes, std::size_t max_payload);
// Zero or more whole frames, in wire order.
CoilPathResult<std::vector<CoilPathFrame>> coilpath_split_frames(ByteView bytes, std::size_t max_payload);

}  // namespace quorb::protocol::coilpath
