#pragma once
// AnyTLS frames (command, stream id, length, payload), the authentication
// packet and the client settings payload. Sans-I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/io_error.h"
#include "protocol/anytls/padding.h"

namespace quorb::protocol::anytls {

enum class AnyTlsCommand : std::uint8_t {
  Waste = 0,
  Syn = 1,
  Psh = 2,
  Fin = 3,
  Settings = 4,
  Alert = 5,
  UpdatePaddingScheme = 6,
  SynAck = 7,
  HeartRequest = 8,
  HeartResponse = 9,
  ServerSettings = 10,
};
inline constexpr std::uint8_t kMaxCommand = 10;
inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kMaxFramePayload = 65535;

struct AnyTlsFrame {
  Bytes payload;  // at most 65535 bytes
  std::uint32_t stream_id = 0;
  std::uint8_t command = 0;
};

// One buffer of 7 + n bytes; the length field is the low 16 bits of n.
Bytes encode_frame(std::uint8_t command, std::uint32_t stream_id, ByteView payload);
inline Bytes encode_frame(AnyTlsCommand command, std::uint32_t stream_id, ByteView payload = {}) {
  return encode_frame(static_cast<std::uint8_t>(command), stream_id, payload);
}
inline Bytes encode_frame(const AnyTlsFrame& frame) { return encode_frame(frame.command, frame.stream_id, frame.payload); }

// Splits a byte stream into frames. A header with a command above 10 is an
// error as soon as its 7 bytes are in, whether or not the payload is.
class FrameReader {
 public:
  void feed(ByteView data);
  // The next complete frame; none while one is incomplete; invalid data
  // "unknown command: {}" for a command above 10.
  IoResult<std::optional<AnyTlsFrame>> next();
  std::size_t buffered() const { return buf_.size() - off_; }
  // While next() waits for a payload: the frame's header, and the part of
  // its payload that is in; take_partial() then hands the frame out with
  // that part, the caller reading the rest itself.
  struct Header {
    std::uint8_t command;
    std::uint32_t stream_id;
    std::size_t length;
  };
  std::optional<Header> waiting_header() const;
  AnyTlsFrame take_partial();
  // As take_partial, with the payload in `storage` sized to the frame's
  // length (a reused buffer is filled only past its old size): its first
  // `have` bytes are in, the caller reads the rest into it.
  AnyTlsFrame take_partial_into(Bytes storage, std::size_t& have);

 private:
  Bytes buf_;
  std::size_t off_ = 0;
};

// SHA-256 of the password, the 2-byte padding length p and p zeros; p is the
// first positive size of packet 0 (cut to 65535), else 0.
Bytes build_auth_packet(std::string_view password, const AnyTlsPaddingScheme& scheme);

inline constexpr std::string_view kClientName = "quorb-anytls/0.1";
// "v=2", "client=quorb-anytls/0.1" and "padding-md5=<md5_hex>", joined by LF.
std::string settings_payload(const AnyTlsPaddingScheme& scheme);

// The UDP-over-TCP version 2 marker domain.
inline constexpr std::string_view kUdpOverTcpV2Domain = "sp.v2.udp-over-tcp.arpa";

// The first Psh payload: the destination's address, or for UDP over TCP the
// marker address with port 0, 0x01 (connected) and the destination's address.
IoResult<Bytes> destination_payload(const AnyTlsDestination& destination, bool udp_over_tcp);

}  // namespace quorb::protocol::anytls
