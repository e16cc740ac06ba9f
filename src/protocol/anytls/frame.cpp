/*
 * Builds and parses AnyTLS frames: a 7-byte header holding the command, a big-endian stream id and
 * a big-endian 16-bit length, then the payload. FrameReader keeps fed bytes in buf_ with a read
 * offset off_, and next() consumes whole frames from it. While a payload is still arriving,
 * waiting_header and the take_partial calls hand out the header and the bytes in so far, emptying
 * the buffer. The remaining functions build the auth packet, the settings text and the first Psh
 * payload.
 */
#include "protocol/anytls/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "crypto/hash.h"

namespace quorb::protocol::anytls {

Bytes encode_frame(std::uint8_t command, std::uint32_t stream_id, ByteView payload) {
  Bytes out(kFrameHeaderSize + payload.size());
  out[0] = command;
  store_be32(out.data() + 1, stream_id);
  store_be16(out.data() + 5, static_cast<std::uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
  return out;
}

// Compacts before appending. A fully read buffer is simply cleared. A read prefix is erased only
// once it is at least 65536 bytes and at least half the buffer: off_ 70000 of 100000 bytes leaves
// 30000.
void FrameReader::feed(ByteView data) {
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ >= 65536 && off_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

IoResult<std::optional<AnyTlsFrame>> FrameReader::next() {
  if (buffered() < kFrameHeaderSize) return std::optional<AnyTlsFrame>();
  const std::uint8_t* h = buf_.data() + off_;
  // The command is checked before the length, so a bad header fails once its 7 bytes are in. off_
  // is not advanced, so later calls report the same error.
  if (h[0] > kMaxCommand) return io_fail(IoErrorKind::InvalidData, fmt::format("unknown command: {}", h[0]));
  const std::size_t n = load_be16(h + 5);
  if (buffered() < kFrameHeaderSize + n) return std::optional<AnyTlsFrame>();
  AnyTlsFrame frame;
  frame.command = h[0];
  frame.stream_id = load_be32(h + 1);
  frame.payload.assign(h + kFrameHeaderSize, h + kFrameHeaderSize + n);
  off_ += kFrameHeaderSize + n;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return std::optional<AnyTlsFrame>(std::move(frame));
}

std::optional<FrameReader::Header> FrameReader::waiting_header() const {
  if (buffered() < kFrameHeaderSize) return std::nullopt;
  const std::uint8_t* h = buf_.data() + off_;
  const std::size_t n = load_be16(h + 5);
  if (h[0] > kMaxCommand || buffered() >= kFrameHeaderSize + n) return std::nullopt;
  return Header{h[0], load_be32(h + 1), n};
}

AnyTlsFrame FrameReader::take_partial() {
  const auto header = waiting_header();
  AnyTlsFrame frame;
  if (!header) return frame;
  frame.command = header->command;
  frame.stream_id = header->stream_id;
  frame.payload.reserve(header->length);
  frame.payload.assign(buf_.begin() + static_cast<std::ptrdiff_t>(off_ + kFrameHeaderSize), buf_.end());
  buf_.clear();
  off_ = 0;
  return frame;
}

AnyTlsFrame FrameReader::take_partial_into(Bytes storage, std::size_t& have) {
  const auto header = waiting_header();
  AnyTlsFrame frame;
  have = 0;
  if (!header) return frame;
  frame.command = header->command;
  frame.stream_id = header->stream_id;
  // waiting_header only returns a header whose payload is incomplete, so have is below length and
  // the copy fits the resized storage.
  have = buffered() - kFrameHeaderSize;
  storage.resize(header->length);
  std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(off_ + kFrameHeaderSize), buf_.end(), storage.begin());
  frame.payload = std::move(storage);
  buf_.clear();
  off_ = 0;
  return frame;
}

Bytes build_auth_packet(std::string_view password, const AnyTlsPaddingScheme& scheme) {
  std::size_t padding = 0;
  for (auto size : scheme.packet_sizes(0)) {
    if (size > 0) {
      padding = std::min<std::size_t>(static_cast<std::size_t>(size), 65535);
      break;
    }
  }
  // The packet is a 32-byte digest, a 2-byte length, then zeros. With the default scheme's packet
  // 0 of 30-30, it is 64 bytes.
  Bytes out(34 + padding, 0);
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, as_bytes(password));
  std::memcpy(out.data(), digest.data(), 32);
  store_be16(out.data() + 32, static_cast<std::uint16_t>(padding));
  return out;
}

std::string settings_payload(const AnyTlsPaddingScheme& scheme) {
  return fmt::format("v=2\nclient={}\npadding-md5={}", kClientName, scheme.md5_hex);
}

IoResult<Bytes> destination_payload(const AnyTlsDestination& destination, bool udp_over_tcp) {
  auto address = encode_socks_address(destination);
  if (!address || !udp_over_tcp) return address;
  // The marker is a fixed, non-empty name under 255 bytes, so its encoding succeeds and the
  // dereference below holds.
  auto marker = encode_socks_address({std::string(kUdpOverTcpV2Domain), 0});
  Bytes out = std::move(*marker);
  out.push_back(0x01);
  out.insert(out.end(), address->begin(), address->end());
  return out;
}

}  // namespace quorb::protocol::anytls
