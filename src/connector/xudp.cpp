/*
 * Encodes and decodes single XUDP frames as byte buffers. encode_xudp_frame writes a
 * length-prefixed metadata block, big-endian, with session id, status and option bits, and for
 * addressed frames network, port and address, then an optional length-prefixed payload;
 * decode_xudp_frame reverses this, using read_address for the address. Whether a frame is
 * addressed depends on its status: New always is, Keep only when its network is UDP.
 */
#include "connector/xudp.h"

#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorb::connector {
namespace {

// Largest payload a two-byte data length can carry.
constexpr std::size_t kU16Max = std::numeric_limits<std::uint16_t>::max();
// Option bits; both may be set on one frame, giving 0x03.
constexpr std::uint8_t kOptionData = 0x01;
constexpr std::uint8_t kOptionError = 0x02;
// Address type codes as they appear on the wire.
constexpr std::uint8_t kAddrIpv4 = 1;
constexpr std::uint8_t kAddrDomain = 2;
constexpr std::uint8_t kAddrIpv6 = 3;
// Shared by the outer length checks in decode_xudp_frame, so a truncated frame gives the same
// message wherever the length check stops it.
constexpr std::string_view kIncompleteFrame = "incomplete xudp frame in vmess UDP response";

std::unexpected<IoError> invalid_input(std::string_view message) {
  return io_fail(IoErrorKind::InvalidInput, std::string(message));
}
std::unexpected<IoError> eof(std::string_view message) {
  return io_fail(IoErrorKind::UnexpectedEof, std::string(message));
}
std::unexpected<IoError> invalid_data(std::string message) {
  return io_fail(IoErrorKind::InvalidData, std::move(message));
}

// Reads the address type and address of an addressed frame's metadata.
IoResult<net::TargetAddress> read_address(ByteView& meta) {
  // meta is advanced past every byte consumed, so the caller can see what follows the address; on
  // error it may already be partly advanced.
  if (meta.empty()) return eof("missing xudp address type");
  const std::uint8_t type = meta[0];
  meta = meta.subspan(1);
  switch (type) {
    case kAddrIpv4: {
      if (meta.size() < 4) return eof("incomplete xudp ipv4 address");
      net::TargetAddress::Ipv4Bytes a;
      std::copy_n(meta.begin(), 4, a.begin());
      meta = meta.subspan(4);
      return net::TargetAddress::ipv4(a);
    }
    case kAddrDomain: {
      if (meta.empty()) return eof("missing xudp domain length");
      // The domain length is a single byte, so at most 255; e.g. bytes 3,'a','b','c' give "abc"
      // and advance meta by 4.
      const std::size_t n = meta[0];
      if (meta.size() < 1 + n) return eof("incomplete xudp domain");
      ByteView name = meta.subspan(1, n);
      // Names that are not valid UTF-8 are rejected as invalid data before a TargetAddress is
      // built.
      if (auto bad = check_utf8(as_chars(name))) return invalid_data(bad->to_string());
      meta = meta.subspan(1 + n);
      return net::TargetAddress::domain(std::string(as_chars(name)));
    }
    case kAddrIpv6: {
      if (meta.size() < 16) return eof("incomplete xudp ipv6 address");
      net::TargetAddress::Ipv6Bytes a;
      std::copy_n(meta.begin(), 16, a.begin());
      meta = meta.subspan(16);
      return net::TargetAddress::ipv6(a);
    }
    default: return invalid_data(fmt::format("unsupported xudp address type {}", type));
  }
}

}  // namespace

IoResult<Bytes> encode_xudp_frame(const XudpFrame& frame) {
  // Checked before any bytes are built, so an oversized payload produces no output.
  if (frame.data.size() > kU16Max) return invalid_input("xudp payload exceeds 65535 bytes");
  Bytes meta;
  put_be16(meta, frame.session_id);
  put_u8(meta, static_cast<std::uint8_t>(frame.status));
  // The option byte is derived from the frame: error sets 0x02, non-empty data sets 0x01, and an
  // erroring frame with a payload encodes 0x03.
  put_u8(meta, static_cast<std::uint8_t>((frame.error ? kOptionError : 0) | (frame.data.empty() ? 0 : kOptionData)));

  const bool is_new = frame.status == XudpStatus::New;
  // Keep is addressed only with the UDP network and a target, matching decode, which treats Keep
  // as addressed only when the next metadata byte is the UDP network.
  const bool addressed = is_new || (frame.status == XudpStatus::Keep && frame.network == kXudpNetworkUdp &&
                                    frame.target.has_value());
  if (addressed) {
    // network 0 means absent; a New frame must name one, while an addressed Keep already has UDP.
    if (is_new && frame.network == 0) return invalid_input("xudp network is required");
    if (!frame.port) return invalid_input("xudp port is required");
    if (!frame.target) return invalid_input("xudp target is required");
    put_u8(meta, frame.network);
    put_be16(meta, *frame.port);
    const net::TargetAddress& t = *frame.target;
    switch (t.kind()) {
      case net::TargetAddress::Kind::Ipv4:
        put_u8(meta, kAddrIpv4);
        put_bytes(meta, t.ipv4_bytes());
        break;
      case net::TargetAddress::Kind::Domain:
        // The length must fit the single length byte written next.
        if (t.domain_name().size() > 255) return invalid_input("xudp domain exceeds 255 bytes");
        put_u8(meta, kAddrDomain);
        put_u8(meta, static_cast<std::uint8_t>(t.domain_name().size()));
        put_bytes(meta, t.domain_name());
        break;
      case net::TargetAddress::Kind::Ipv6:
        put_u8(meta, kAddrIpv6);
        put_bytes(meta, t.ipv6_bytes());
        break;
    }
  }
  // At most 4 + 1 + 2 + 1 + 256 bytes: the metadata always fits its length.

  Bytes out;
  // E.g. a New IPv4 frame with 5 data bytes: metadata is 2+1+1+1+2+1+4 = 12, so the output is
  // 2+12+2+5 = 21 bytes.
  out.reserve(2 + meta.size() + (frame.data.empty() ? 0 : 2 + frame.data.size()));
  put_be16(out, static_cast<std::uint16_t>(meta.size()));
  put_bytes(out, meta);
  if (!frame.data.empty()) {
    // The earlier 65535 check keeps this cast from truncating.
    put_be16(out, static_cast<std::uint16_t>(frame.data.size()));
    put_bytes(out, frame.data);
  }
  return out;
}

IoResult<XudpFrame> decode_xudp_frame(ByteView bytes) {
  if (bytes.size() < 2) return eof(kIncompleteFrame);
  // m counts the metadata only, not its own two-byte prefix.
  const std::size_t m = load_be16(bytes.data());
  if (bytes.size() < 2 + m) return eof(kIncompleteFrame);
  // 4 is the fixed part: two-byte session id, status and option.
  if (m < 4) return invalid_data("xudp metadata too short");

  ByteView meta = bytes.subspan(2, m);
  XudpFrame frame;
  frame.session_id = load_be16(meta.data());
  const std::uint8_t status = meta[2];
  // Only values 1 to 4 map onto XudpStatus.
  if (status < 1 || status > 4) return invalid_data(fmt::format("unsupported xudp status {}", status));
  frame.status = static_cast<XudpStatus>(status);
  const std::uint8_t option = meta[3];
  // The data bit is not stored; the frame's data being non-empty stands for it.
  frame.error = (option & kOptionError) != 0;
  meta = meta.subspan(4);

  // With nothing left after the fixed part, even a New frame decodes with network 0 and no target;
  // a Keep whose next byte is not UDP gets no address, and its remaining metadata bytes are
  // skipped.
  const bool addressed = !meta.empty() && (frame.status == XudpStatus::New ||
                                           (frame.status == XudpStatus::Keep && meta[0] == kXudpNetworkUdp));
  if (addressed) {
    frame.network = meta[0];
    if (frame.network != kXudpNetworkTcp && frame.network != kXudpNetworkUdp) {
      return invalid_data(fmt::format("unsupported xudp network {}", frame.network));
    }
    // 3 is the network byte plus the two-byte port.
    if (meta.size() < 3) return eof("incomplete xudp port");
    frame.port = load_be16(meta.data() + 1);
    meta = meta.subspan(3);
    auto target = read_address(meta);
    if (!target) return std::unexpected(std::move(target.error()));
    frame.target = std::move(*target);
  }

  if (option & kOptionData) {
    // The data length sits right after the metadata at offset 2+m; e.g. m=12 and len=5 need at
    // least 21 bytes.
    if (bytes.size() < m + 4) return eof(kIncompleteFrame);
    const std::size_t len = load_be16(bytes.data() + 2 + m);
    if (bytes.size() < m + 4 + len) return eof(kIncompleteFrame);
    ByteView data = bytes.subspan(m + 4, len);
    frame.data.assign(data.begin(), data.end());
  }
  return frame;
}

}  // namespace quorb::connector
