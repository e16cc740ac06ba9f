/*
 * ZephelError holds one Kind plus a payload: up to three numbers, two strings and, for a bad
 * magic, the expected and received magic. Static factories fill the fields each kind's text needs
 * and leave the rest zero or empty; to_string and to_io_error render that payload. ZephelResult
 * and zephel_fail carry the error through Result. ZephelCarrierError keeps a ZephelError, an
 * IoError or a Closed marker in a variant and converts implicitly from each, so frame-reading code
 * can return any of the three.
 */
#pragma once
// The errors of the Zephel code: the protocol's own error and the error of
// reading frames from a carrier.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.h"
#include "base/result.h"

namespace quorb::protocol::zephel {

using ZephelMagic = std::array<std::uint8_t, 4>;

class ZephelError {
 public:
  // Explicit numbers pin each kind's u8 value.
  enum class Kind : std::uint8_t {
    InvalidMagic = 0,
    UnsupportedVersion = 1,
    UnknownMessageType = 2,
    Truncated = 3,
    InvalidHeaderLength = 4,
    InvalidTotalLength = 5,
    FieldTooLong = 6,
    InvalidTlv = 7,
    ExtensionCountMismatch = 8,
    BodyTooLong = 9,
    MissingKeyMaterial = 10,
    UnknownKeyId = 11,
    AuthenticationFailed = 12,
    ReplayDetected = 13,
    UnknownStream = 14,
    InvalidStreamIdParity = 15,
    InvalidSessionState = 16,
    InvalidStreamTransition = 17,
    SessionBufferLimit = 18,
    StreamBufferLimit = 19,
    ChunkAdvance = 20,
    InvalidPaddingProfile = 21,
    InvalidTransportProfile = 22,
    UnknownStreamKind = 23,
    UnknownErrorCode = 24,
    UnknownGoAwayReason = 25,
    FlowControlBlocked = 26,
    KeepaliveTimeout = 27,
    ResumeFailed = 28,
  };

  // Kinds without a payload.
  explicit ZephelError(Kind kind) : kind_(kind) {}

  static ZephelError invalid_magic(ZephelMagic expected, ZephelMagic got);
  // The u8 is widened into values_[0] by the private numeric constructor, which the braced return
  // can reach because factories are members.
  static ZephelError unsupported_version(std::uint8_t v) { return {Kind::UnsupportedVersion, v}; }
  static ZephelError unknown_message_type(std::uint8_t t) { return {Kind::UnknownMessageType, t}; }
  // need is the byte count required, have the count present.
  static ZephelError truncated(std::uint64_t need, std::uint64_t have) { return {Kind::Truncated, need, have}; }
  static ZephelError invalid_header_length(std::uint64_t len, std::uint64_t minimum) {
    return {Kind::InvalidHeaderLength, len, minimum};
  }
  static ZephelError invalid_total_length(std::uint64_t header, std::uint64_t body, std::uint64_t total) {
    return {Kind::InvalidTotalLength, header, body, total};
  }
  // The label goes to text_, and to_string prints it as the field's name.
  static ZephelError field_too_long(std::string_view field) { return {Kind::FieldTooLong, field}; }
  static ZephelError invalid_tlv(std::uint64_t index) { return {Kind::InvalidTlv, index}; }
  static ZephelError extension_count_mismatch(std::uint64_t expected, std::uint64_t parsed) {
    return {Kind::ExtensionCountMismatch, expected, parsed};
  }
  static ZephelError unknown_key_id(std::uint32_t id) { return {Kind::UnknownKeyId, id}; }
  static ZephelError unknown_stream(std::uint64_t id) { return {Kind::UnknownStream, id}; }
  static ZephelError invalid_stream_id_parity(std::uint64_t id) { return {Kind::InvalidStreamIdParity, id}; }
  static ZephelError invalid_session_state(std::string_view from, std::string_view to);
  static ZephelError invalid_stream_transition(std::uint64_t stream, std::string_view from, std::string_view to);
  static ZephelError session_buffer_limit(std::uint64_t bytes) { return {Kind::SessionBufferLimit, bytes}; }
  static ZephelError stream_buffer_limit(std::uint64_t stream, std::uint64_t bytes) {
    return {Kind::StreamBufferLimit, stream, bytes};
  }
  static ZephelError chunk_advance(std::uint64_t by, std::uint64_t remaining) {
    return {Kind::ChunkAdvance, by, remaining};
  }
  static ZephelError invalid_padding_profile(std::string_view text) { return {Kind::InvalidPaddingProfile, text}; }
  static ZephelError invalid_transport_profile(std::string_view text) {
    return {Kind::InvalidTransportProfile, text};
  }
  static ZephelError unknown_stream_kind(std::uint8_t kind) { return {Kind::UnknownStreamKind, kind}; }
  static ZephelError unknown_error_code(std::uint32_t code) { return {Kind::UnknownErrorCode, code}; }
  static ZephelError unknown_go_away_reason(std::uint32_t reason) { return {Kind::UnknownGoAwayReason, reason}; }
  // The window is signed: a send window can be driven below zero.
  static ZephelError flow_control_blocked(std::uint64_t stream, std::int64_t window, std::uint64_t need);
  static ZephelError resume_failed(std::string_view text) { return {Kind::ResumeFailed, text}; }

  Kind kind() const { return kind_; }
  // The numbers in the order of the display text (a stream id, a length, a
  // version ...); 0 where a kind has fewer.
  std::uint64_t value(std::size_t i) const { return values_.at(i); }
  // The field label, the state a transition came from, or the free text.
  const std::string& text() const { return text_; }
  // The state a transition was going to.
  const std::string& target() const { return target_; }
  std::string to_string() const;
  // The display text as an I/O error of kind invalid-data.
  IoError to_io_error() const { return IoError(IoErrorKind::InvalidData, to_string()); }

  // Compares every field, unused ones too; since factories leave those zero or empty, two errors
  // with the same kind and payload compare equal.
  bool operator==(const ZephelError&) const = default;

 private:
  // Numeric payload; numbers not given are 0.
  ZephelError(Kind kind, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0)
      : kind_(kind), values_{a, b, c} {}
  // String payload; values_ stays all zero.
  ZephelError(Kind kind, std::string_view text, std::string_view target = {})
      : kind_(kind), text_(text), target_(target) {}

  Kind kind_;
  // Read through value(i), which uses at() and so throws std::out_of_range for an index of 3 or
  // more.
  std::array<std::uint64_t, 3> values_{};
  std::string text_, target_;
  // Set only by invalid_magic; zero for every other kind.
  ZephelMagic expected_{}, got_{};
};

template <class T>
using ZephelResult = Result<T, ZephelError>;

// Wraps the error in std::unexpected so it can be returned from any function returning a
// ZephelResult.
inline std::unexpected<ZephelError> zephel_fail(ZephelError e) { return std::unexpected(std::move(e)); }

// The error of reading frames from a carrier.
class ZephelCarrierError {
 public:
  // Empty marker for a carrier that closed before a complete frame arrived.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };

  // Not explicit, so a ZephelError, IoError or Closed converts wherever a ZephelCarrierError is
  // returned.
  ZephelCarrierError(ZephelError e) : value_(std::move(e)) {}  // NOLINT: the protocol variant
  ZephelCarrierError(IoError e) : value_(std::move(e)) {}      // NOLINT: the I/O variant
  ZephelCarrierError(Closed c) : value_(c) {}                  // NOLINT

  // Null unless the variant holds that alternative.
  const ZephelError* protocol() const { return std::get_if<ZephelError>(&value_); }
  const IoError* io() const { return std::get_if<IoError>(&value_); }
  bool closed() const { return std::holds_alternative<Closed>(value_); }
  std::string to_string() const;

 private:
  std::variant<ZephelError, IoError, Closed> value_;
};

}  // namespace quorb::protocol::zephel
