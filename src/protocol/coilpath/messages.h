#pragma once
// CoilPath messages: the JSON documents frames carry, their compact form and
// strict reading (unknown keys refused, byte strings as arrays of numbers,
// enumerations by name), and the hello handshake pieces.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/coilpath/frame.h"

namespace quorb::protocol::coilpath {

inline constexpr std::size_t COILPATH_MAX_DATAGRAM_PAYLOAD = 1200;
inline constexpr std::size_t kMaxResumeToken = 4096;

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

struct ProtocolVersion {
  std::uint16_t current = 1;
  std::uint16_t min = 1;
  bool operator==(const ProtocolVersion&) const = default;
};

struct CoilPathSessionIdentity {
  std::string auth_id;
  std::vector<std::string> capabilities;
  Bytes16 client_nonce{};
  std::uint64_t timestamp_ms = 0;
  Bytes32 device_id_hash{};
  Bytes32 profile_digest{};
};

struct ClientHello {
  ProtocolVersion version;
  std::string auth_id;
  Bytes16 client_nonce{};
  std::uint64_t timestamp_ms = 0;
  Bytes32 device_id_hash{};
  Bytes32 profile_digest{};
  std::vector<std::string> capabilities;

  static ClientHello from_identity(const CoilPathSessionIdentity& id);
  bool operator==(const ClientHello&) const = default;
};

struct ServerHello {
  Bytes16 session_id{};
  std::uint64_t epoch = 0;
  Bytes16 server_nonce{};
  std::uint32_t initial_connection_window = 0;
  std::uint32_t initial_stream_window = 0;
  std::optional<Bytes> resume_token;
};

enum class StreamKind : std::uint8_t { TcpStream, UdpDatagram, Dns, Control };

struct OpenStreamMeta {
  std::uint64_t flow_id = 0;
  StreamKind kind = StreamKind::TcpStream;
  Bytes encrypted_target_meta;
};

struct StreamData {
  std::uint64_t flow_id = 0;
  std::uint64_t seq = 0;
  Bytes payload;
  bool operator==(const StreamData&) const = default;
};

struct CloseStream {
  std::uint64_t flow_id = 0;
  std::uint16_t code = 0;  // numeric CoilPathErrorCode, 0 for a normal close
};

struct Datagram {
  std::uint64_t flow_id = 0;
  std::uint64_t packet_id = 0;
  Bytes payload;
};

enum class GoAwayReason : std::uint8_t { Reload = 1, Maintenance, Overloaded, VersionDeprecated, ProtocolError };

struct GoAway {
  GoAwayReason reason = GoAwayReason::Reload;
  CoilPathErrorCode error_code = CoilPathErrorCode::Ok;
  std::uint64_t drain_timeout_ms = 0;
};

// ---- frames of the handshake ----

CoilPathResult<CoilPathFrame> encode_client_hello_frame(const ClientHello& hello, std::uint64_t sequence);
CoilPathResult<CoilPathFrame> encode_open_stream_frame(const OpenStreamMeta& meta, std::uint64_t sequence);
CoilPathResult<ServerHello> decode_server_hello_frame(const CoilPathFrame& frame);
CoilPathResult<void> validate_server_hello(const ServerHello& hello);
CoilPathResult<GoAway> decode_goaway_frame(const CoilPathFrame& frame);
// The datagrams of every Datagram frame, in order; other frames are skipped.
CoilPathResult<std::vector<Datagram>> decode_datagram_frames(std::vector<CoilPathFrame> frames);
CoilPathResult<void> require_nonzero_16(const Bytes16& value, std::string_view message);

// ---- message JSON (compact, fixed key order) ----

Bytes client_hello_json(const ClientHello& hello);
Bytes open_stream_json(const OpenStreamMeta& meta);
// StreamData is the bulk message: written and read by a direct path that
// gives the same results as the typed-record path.
Bytes stream_data_json(std::uint64_t flow_id, std::uint64_t seq, ByteView payload);
std::optional<StreamData> parse_stream_data(ByteView json);
Bytes close_stream_json(const CloseStream& msg);
std::optional<CloseStream> parse_close_stream(ByteView json);
Bytes datagram_json(std::uint64_t flow_id, std::uint64_t packet_id, ByteView payload);
std::optional<Datagram> parse_datagram(ByteView json);
std::optional<ServerHello> parse_server_hello(ByteView json);
std::optional<GoAway> parse_goaway(ByteView json);
}  // namespace quorb::protocol::coilpath
