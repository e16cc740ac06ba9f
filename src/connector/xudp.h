#pragma once
// XUDP frames (sans-I/O): the datagram framing a VMess node relays UDP in,
// both ways.
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/io_error.h"
#include "net/target_address.h"

namespace quorb::connector {

enum class XudpStatus : std::uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };

inline constexpr std::uint8_t kXudpNetworkTcp = 1;
inline constexpr std::uint8_t kXudpNetworkUdp = 2;

struct XudpFrame {
  std::uint16_t session_id = 0;
  XudpStatus status = XudpStatus::New;
  bool error = false;
  std::uint8_t network = 0;  // 0 when absent
  std::optional<std::uint16_t> port;
  std::optional<net::TargetAddress> target;
  Bytes data;

  bool operator==(const XudpFrame&) const = default;
};

// Metadata length, metadata (session id, status, option, and for an
// addressed frame network, port and address), then data length and data when
// there is data. Errors are of kind invalid-input.
IoResult<Bytes> encode_xudp_frame(const XudpFrame& frame);

// The bytes of one frame; bytes after it are ignored. A frame cut short is
// unexpected-eof, a malformed one invalid-data.
IoResult<XudpFrame> decode_xudp_frame(ByteView bytes);

}  // namespace quorb::connector
