#pragma once
// Zephel frames: the record, the encoder (with a chosen magic for a carrier's
// first frame), the incremental decoder, the HMAC-SHA256 tag, message bodies
// and extension types.
//
// Layout (big-endian): magic 4, version 1, type 1, flags 2, header_len 2,
// payload_len 4, key id 4, session id 16, nonce 12, extension count 2, then
// the extensions (type 2, length 2, value) sorted by type, the 32-byte tag at
// header_len - 32, and the body at header_len.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "protocol/zephel/buffer.h"
#include "protocol/zephel/error.h"

namespace quorb::protocol::zephel {

inline constexpr ZephelMagic kZephelMagic{'Z', 'P', 'H', '1'};
inline constexpr std::uint8_t kZephelVersion = 1;
inline constexpr std::size_t kZephelFixedHeaderLen = 48;  // up to the extensions
inline constexpr std::size_t kZephelMinHeaderLen = 80;    // fixed part and tag
inline constexpr std::size_t kZephelTagLen = 32;

using ZephelTag = std::array<std::uint8_t, 32>;
using ZephelSessionId = std::array<std::uint8_t, 16>;
using ZephelNonce = std::array<std::uint8_t, 12>;

// Type 11 has no name: it decodes, and nothing sends or handles it.
enum class ZephelMessageType : std::uint8_t {
  ClientOpen = 1,
  ServerAccept = 2,
  StreamOpen = 3,
  StreamData = 4,
  StreamFin = 5,
  Datagram = 6,
  Ping = 7,
  Pong = 8,
  ResumeRequest = 9,
  ResumeAccept = 10,
  GoAway = 12,
};

// Extension types.
inline constexpr std::uint16_t kExtPadding = 4;
inline constexpr std::uint16_t kExtWindowUpdate = 6;
inline constexpr std::uint16_t kExtFakeHeaderFirst = 256;
inline constexpr std::uint16_t kExtFakeHeaderLast = 511;

struct ZephelExtension {
  std::uint16_t ext_type = 0;
  SharedBytes value;
};

struct ZephelFrame {
  std::vector<ZephelExtension> extensions;
  ZephelSessionId session_id{};
  std::uint32_t key_id = 0;
  ZephelNonce nonce{};
  std::uint16_t flags = 0;
  ZephelMessageType message_type = ZephelMessageType::Ping;
  std::uint8_t version = kZephelVersion;
  SharedBytes body;

  // Decoded frames only: the received bytes, their layout and the tag.
  SharedBytes wire;
  std::uint16_t header_len = 0;
  std::uint32_t payload_len = 0;
  std::size_t tag_offset = 0;
  ZephelTag tag{};
};

struct ZephelFrameLengths {
  std::uint16_t header_len = 0;
  std::uint32_t payload_len = 0;
  std::uint64_t total_len = 0;
};

struct ZephelEncodedFrame {
  Bytes bytes;
  std::uint16_t header_len = 0;
  std::uint32_t payload_len = 0;
  std::size_t tag_offset = 0;
};

ZephelResult<ZephelFrameLengths> zephel_frame_lengths(std::span<const ZephelExtension> extensions,
                                                      std::uint64_t body_len);

// The frame's own body field is not read: the body comes as an argument.
ZephelResult<ZephelEncodedFrame> zephel_encode_frame(const ZephelFrame& frame, ByteView body, ByteView key);
ZephelResult<ZephelEncodedFrame> zephel_encode_frame_with_magic(const ZephelFrame& frame, ByteView body,
                                                                ByteView key, ZephelMagic magic);
// The body as consecutive parts (a stream id and the data, say), written
// straight into the frame.
ZephelResult<ZephelEncodedFrame> zephel_encode_frame_parts(const ZephelFrame& frame,
                                                           std::initializer_list<ByteView> body_parts,
                                                           ByteView key, ZephelMagic magic = kZephelMagic);

// None while the buffer holds no whole frame (nothing is consumed); a frame
// (its bytes leave the buffer); or an error. Once the whole frame is buffered
// its bytes leave the buffer even when they turn out to be malformed.
ZephelResult<std::optional<ZephelFrame>> zephel_decode_frame(ZephelRecvBuffer& buffer);

// HMAC-SHA256 under key of the header bytes (everything before the tag)
// followed by the body.
ZephelTag zephel_frame_tag(ByteView key, ByteView header, ByteView body);
// True when a decoded frame's tag matches; all 32 bytes are compared.
bool verify_frame_tag(const ZephelFrame& frame, ByteView key);

// Bounds-checked big-endian readers: Truncated {offset + width, size}.
ZephelResult<std::uint16_t> read_u16(ByteView bytes, std::size_t offset);
ZephelResult<std::uint32_t> read_u32(ByteView bytes, std::size_t offset);
ZephelResult<std::uint64_t> read_u64(ByteView bytes, std::size_t offset);

// StreamData, Datagram, and the Ping that carries window updates: stream id
// (or value) and bytes.
Bytes encode_stream_data_body(std::uint64_t stream_id, ByteView data);
struct ZephelStreamDataBody {
  std::uint64_t stream_id = 0;
  SharedBytes data;
};
ZephelResult<ZephelStreamDataBody> decode_stream_data_body(const SharedBytes& body);

// StreamFin, Ping, Pong: one u64 (more bytes are allowed on reading).
Bytes encode_u64_body(std::uint64_t value);
ZephelResult<std::uint64_t> decode_u64_body(ByteView body);

enum class ZephelStreamKind : std::uint8_t { Tcp = 1, Udp = 2 };
ZephelResult<Bytes> encode_stream_open_body(std::uint64_t stream_id, ZephelStreamKind kind,
                                            std::uint32_t initial_window, ByteView target);

// The four session settings of ClientOpen.
using ZephelOpenSettings = std::array<std::uint32_t, 4>;
ZephelResult<Bytes> encode_client_open_body(ByteView ticket_id, std::uint64_t epoch,
                                            const ZephelOpenSettings& settings);

struct ZephelGoAway {
  std::uint32_t reason = 0;  // 0 to 4
  std::uint64_t last_stream_id = 0;
  std::string message;
  bool operator==(const ZephelGoAway&) const = default;
};
ZephelResult<Bytes> encode_go_away_body(const ZephelGoAway& go_away);
// None for an empty body (a GoAway without details).
ZephelResult<std::optional<ZephelGoAway>> decode_go_away_body(ByteView body);

struct ZephelWindowUpdate {
  std::uint64_t stream_id = 0;  // 0: the whole session
  std::uint32_t increment = 0;
  bool operator==(const ZephelWindowUpdate&) const = default;
};
// Appends one type-6 extension per update, in order.
void encode_window_update_extensions(std::span<const ZephelWindowUpdate> updates,
                                     std::vector<ZephelExtension>& extensions);

}  // namespace quorb::protocol::zephel
