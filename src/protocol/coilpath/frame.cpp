/*
 * Encodes and decodes CoilPath frames and maps error codes to names and labels. A frame is built
 * with make, which ties the length field to the payload size. Encoding writes the 22-byte
 * big-endian header and then the payload into one buffer. Decoding reverses this and checks the
 * type, the size limit and the exact length. split_frames walks a buffer of back-to-back frames,
 * using each header's length to cut out one frame and pass it to decode. Error codes resolve
 * through one table searched front to back.
 */
#include "protocol/coilpath/frame.h"

#include <fmt/format.h>

namespace quorb::protocol::coilpath {
namespace {

struct CodeInfo {
  CoilPathErrorCode code;
  std::string_view name;
  std::string_view label;
};

// Every declared code needs a row here: find_code searches front to back, and a code without a row
// reads as Internal by name and label and is refused by error_code_from_value.
constexpr CodeInfo kCodes[] = {
    {CoilPathErrorCode::Ok, "Ok", "ok"},
    {CoilPathErrorCode::MalformedFrame, "MalformedFrame", "malformed_frame"},
    {CoilPathErrorCode::FrameTooLarge, "FrameTooLarge", "frame_too_large"},
    {CoilPathErrorCode::UnsupportedFrame, "UnsupportedFrame", "unsupported_frame"},
    {CoilPathErrorCode::VersionMismatch, "VersionMismatch", "version_mismatch"},
    {CoilPathErrorCode::AuthFailed, "AuthFailed", "auth_failed"},
    {CoilPathErrorCode::ReplayRejected, "ReplayRejected", "replay_rejected"},
    {CoilPathErrorCode::ProfileMismatch, "ProfileMismatch", "profile_mismatch"},
    {CoilPathErrorCode::QuotaExceeded, "QuotaExceeded", "quota_exceeded"},
    {CoilPathErrorCode::FlowControlViolation, "FlowControlViolation", "flow_control_violation"},
    {CoilPathErrorCode::SessionClosed, "SessionClosed", "session_closed"},
    {CoilPathErrorCode::Internal, "Internal", "internal"},
};

const CodeInfo* find_code(CoilPathErrorCode code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// Shared by encode, decode and split, so every size-limit failure carries the same message and
// code.
constexpr CoilPathError kTooLarge{"frame payload too large", CoilPathErrorCode::FrameTooLarge};

}  // namespace

std::optional<CoilPathFrameType> frame_type_from_byte(std::uint8_t b) {
  switch (b) {
    case 0x01: case 0x02: case 0x03: case 0x04:
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15:
    case 0x20: case 0x7F:
      return static_cast<CoilPathFrameType>(b);
    default:
      return std::nullopt;
  }
}

std::string_view error_code_name(CoilPathErrorCode code) {
  const CodeInfo* c = find_code(code);
  return c ? c->name : "Internal";
}

std::string_view error_code_label(CoilPathErrorCode code) {
  const CodeInfo* c = find_code(code);
  return c ? c->label : "internal";
}

std::optional<CoilPathErrorCode> error_code_from_value(std::uint16_t value) {
  // The cast admits any number; only a table hit shows it is declared, so 0x1005 gives none.
  const CodeInfo* c = find_code(static_cast<CoilPathErrorCode>(value));
  if (!c) return std::nullopt;
  return c->code;
}

std::string CoilPathError::to_string() const { return fmt::format("{}: {}", error_code_name(code), message); }

CoilPathResult<CoilPathFrame> CoilPathFrame::make(CoilPathFrameType type, std::uint64_t stream_id,
                                                  std::uint64_t sequence, Bytes payload) {
  // length is a u32 field, so a larger payload cannot be described on the wire.
  if (payload.size() > 0xFFFFFFFFull) {
    return fail(CoilPathError{"payload length exceeds u32", CoilPathErrorCode::FrameTooLarge});
  }
  CoilPathFrame f;
  f.length = static_cast<std::uint32_t>(payload.size());
  f.payload = std::make_shared<const Bytes>(std::move(payload));
  f.stream_id = stream_id;
  f.sequence = sequence;
  f.frame_type = type;
  return f;
}

CoilPathResult<SharedBytes> coilpath_encode_frame(const CoilPathFrame& frame, std::size_t max_payload) {
  auto out = coilpath_encode_frame_bytes(frame, max_payload);
  if (!out) return fail(out.error());
  return std::make_shared<const Bytes>(std::move(*out));
}

CoilPathResult<Bytes> coilpath_encode_frame_bytes(const CoilPathFrame& frame, std::size_t max_payload) {
  const ByteView payload = frame.payload_view();
  // A frame may be filled in by hand; a null payload views as empty, so its length must then be 0.
  if (payload.size() != frame.length) {
    return fail(CoilPathError{"payload length mismatch", CoilPathErrorCode::MalformedFrame});
  }
  if (payload.size() > max_payload) return fail(kTooLarge);
  // Layout: type at 0, flags at 1, stream id at 2..9, sequence at 10..17, payload length at
  // 18..21, payload from 22.
  Bytes out(COILPATH_FRAME_HEADER_LEN + payload.size());
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>(frame.frame_type);
  p[1] = frame.flags;
  store_be64(p + 2, frame.stream_id);
  store_be64(p + 10, frame.sequence);
  store_be32(p + 18, frame.length);
  std::copy(payload.begin(), payload.end(), p + COILPATH_FRAME_HEADER_LEN);
  return out;
}

CoilPathResult<CoilPathFrame> coilpath_decode_frame(ByteView bytes, std::size_t max_payload) {
  if (bytes.size() < COILPATH_FRAME_HEADER_LEN) {
    return fail(CoilPathError{"frame header too short", CoilPathErrorCode::MalformedFrame});
  }
  const auto type = frame_type_from_byte(bytes[0]);
  if (!type) return fail(CoilPathError{"unsupported frame type", CoilPathErrorCode::UnsupportedFrame});
  CoilPathFrame f;
  f.frame_type = *type;
  f.flags = bytes[1];
  f.stream_id = load_be64(bytes.data() + 2);
  f.sequence = load_be64(bytes.data() + 10);
  f.length = load_be32(bytes.data() + 18);
  // The limit is checked before the exact-length test, so an oversized declared length reports
  // FrameTooLarge even when the buffer is short.
  if (f.length > max_payload) return fail(kTooLarge);
  // Trailing bytes are refused as well as missing ones: the buffer must hold exactly one frame.
  if (bytes.size() - COILPATH_FRAME_HEADER_LEN != f.length) {
    return fail(CoilPathError{"frame payload length mismatch", CoilPathErrorCode::MalformedFrame});
  }
  f.payload = std::make_shared<const Bytes>(bytes.begin() + COILPATH_FRAME_HEADER_LEN, bytes.end());
  return f;
}

CoilPathResult<std::vector<CoilPathFrame>> coilpath_split_frames(ByteView bytes, std::size_t max_payload) {
  std::vector<CoilPathFrame> out;
  // An empty buffer yields an empty list.
  while (!bytes.empty()) {
    if (bytes.size() < COILPATH_FRAME_HEADER_LEN) {
      return fail(CoilPathError{"trailing partial frame header", CoilPathErrorCode::MalformedFrame});
    }
    // Only the length field is read here, to find where this frame ends; decode then checks the
    // type and the rest. A header declaring 5 gives a total of 27, and the next frame starts at
    // byte 27.
    const std::uint32_t n = load_be32(bytes.data() + 18);
    if (n > max_payload) return fail(kTooLarge);
    const std::size_t total = COILPATH_FRAME_HEADER_LEN + std::size_t{n};
    if (bytes.size() < total) {
      return fail(CoilPathError{"trailing partial frame payload", CoilPathErrorCode::MalformedFrame});
    }
    auto f = coilpath_decode_frame(bytes.first(total), max_payload);
    if (!f) return fail(f.error());
    out.push_back(std::move(*f));
    bytes = bytes.subspan(total);
  }
  return out;
}

}  // namespace quorb::protocol::coilpath
