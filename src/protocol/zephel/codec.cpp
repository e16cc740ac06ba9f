/*
 * Builds and parses Zephel frames and their message bodies. Encoding sizes the frame with
 * zephel_frame_lengths, writes the fixed header, the extensions sorted by type and the body parts
 * into one buffer, then computes the HMAC tag over the header bytes before the tag plus the body
 * and writes it into the tag slot. Decoding peeks at the first 14 bytes of a ZephelRecvBuffer to
 * learn the frame size, waits until the whole frame is buffered, then splits it off and parses the
 * header and extensions from the split bytes. The tag is only stored there, and verify_frame_tag
 * checks it as a separate step. The body helpers write and read fixed big-endian layouts, with
 * read_u16/32/64 as the bounds-checked readers.
 */
#include "protocol/zephel/codec.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "crypto/hmac.h"
#include "crypto/secure.h"

namespace quorb::protocol::zephel {

namespace {

// Largest values of the u16 and u32 length fields; a count or length above these cannot be written
// to the wire.
constexpr std::uint64_t kMaxU16 = 0xffff;
constexpr std::uint64_t kMaxU32 = 0xffffffff;

// Offsets in the fixed header.
constexpr std::size_t kOffVersion = 4;
constexpr std::size_t kOffType = 5;
constexpr std::size_t kOffFlags = 6;
constexpr std::size_t kOffHeaderLen = 8;
constexpr std::size_t kOffPayloadLen = 10;
constexpr std::size_t kOffKeyId = 14;
constexpr std::size_t kOffSessionId = 18;
constexpr std::size_t kOffNonce = 34;
// The extension count's two bytes end at 48, kZephelFixedHeaderLen, where the first extension
// starts.
constexpr std::size_t kOffExtCount = 46;

// Magic, version, type, flags, header_len and payload_len.
constexpr std::size_t kPeekLen = 14;

// Any byte outside 1 to 12 fails decoding with unknown_message_type.
bool known_message_type(std::uint8_t t) { return t >= 1 && t <= 12; }

// Reads the first four bytes, so callers must have at least four available.
ZephelMagic magic_at(const std::uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

}  // namespace

// header_len is the 80-byte minimum plus, per extension, 4 bytes of type and length and the value.
// Example: values of 12 and 0 bytes give 80 + 16 + 4 = 100, and with a 20-byte body total_len is
// 120.
ZephelResult<ZephelFrameLengths> zephel_frame_lengths(std::span<const ZephelExtension> extensions,
                                                      std::uint64_t body_len) {
  // The extension count is written as a u16, so more than 65535 entries cannot be encoded.
  if (extensions.size() > kMaxU16) return zephel_fail(ZephelError::field_too_long("header.extensions"));
  if (body_len > kMaxU32) return zephel_fail(ZephelError(ZephelError::Kind::BodyTooLong));
  std::uint64_t header_len = kZephelMinHeaderLen;
  for (const auto& e : extensions) {
    if (e.value.size() > kMaxU16) return zephel_fail(ZephelError::field_too_long("tlv.value"));
    header_len += 4 + e.value.size();
  }
  // Tested after the loop on a 64-bit sum, so many small extensions cannot wrap the total before
  // the u16 limit is checked.
  if (header_len > kMaxU16) return zephel_fail(ZephelError::field_too_long("header.header_len"));
  return ZephelFrameLengths{static_cast<std::uint16_t>(header_len), static_cast<std::uint32_t>(body_len),
                            header_len + body_len};
}

// Fails before writing anything when the version is not kZephelVersion or the lengths do not fit;
// the output is then sized once from total_len and every field is written in place.
ZephelResult<ZephelEncodedFrame> zephel_encode_frame_parts(const ZephelFrame& frame,
                                                           std::initializer_list<ByteView> body_parts,
                                                           ByteView key, ZephelMagic magic) {
  if (frame.version != kZephelVersion) return zephel_fail(ZephelError::unsupported_version(frame.version));
  std::uint64_t body_len = 0;
  // Summed in 64 bits so zephel_frame_lengths can reject a body above the u32 limit.
  for (ByteView p : body_parts) body_len += p.size();
  auto lengths = zephel_frame_lengths(frame.extensions, body_len);
  if (!lengths) return zephel_fail(lengths.error());

  // Sorted by type, equal types in the order given.
  std::vector<const ZephelExtension*> sorted;
  sorted.reserve(frame.extensions.size());
  // Pointers into frame.extensions are sorted, so the caller's vector keeps its order.
  for (const auto& e : frame.extensions) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ZephelExtension* a, const ZephelExtension* b) { return a->ext_type < b->ext_type; });

  ZephelEncodedFrame out;
  out.header_len = lengths->header_len;
  out.payload_len = lengths->payload_len;
  // The tag fills the last 32 bytes of the header, right after the extensions; with header_len 100
  // it starts at 68.
  out.tag_offset = lengths->header_len - kZephelTagLen;
  out.bytes.resize(lengths->total_len);
  std::uint8_t* p = out.bytes.data();
  std::memcpy(p, magic.data(), 4);
  p[kOffVersion] = frame.version;
  p[kOffType] = static_cast<std::uint8_t>(frame.message_type);
  store_be16(p + kOffFlags, frame.flags);
  store_be16(p + kOffHeaderLen, out.header_len);
  store_be32(p + kOffPayloadLen, out.payload_len);
  store_be32(p + kOffKeyId, frame.key_id);
  std::memcpy(p + kOffSessionId, frame.session_id.data(), frame.session_id.size());
  std::memcpy(p + kOffNonce, frame.nonce.data(), frame.nonce.size());
  // The cast cannot cut the count: zephel_frame_lengths already limited it to 65535.
  store_be16(p + kOffExtCount, static_cast<std::uint16_t>(sorted.size()));
  std::size_t at = kZephelFixedHeaderLen;
  for (const ZephelExtension* e : sorted) {
    store_be16(p + at, e->ext_type);
    // Each value length was checked against 65535 in zephel_frame_lengths, so this cast keeps it
    // whole.
    store_be16(p + at + 2, static_cast<std::uint16_t>(e->value.size()));
    if (!e->value.empty()) std::memcpy(p + at + 4, e->value.data(), e->value.size());
    at += 4 + e->value.size();
  }
  // The extensions end exactly at tag_offset, so the body starts at header_len, just past the tag
  // slot.
  at = out.header_len;
  for (ByteView part : body_parts) {
    if (!part.empty()) std::memcpy(p + at, part.data(), part.size());
    at += part.size();
  }
  // The tag covers bytes 0 to tag_offset and the body, so the tag slot itself is not hashed and
  // can be filled afterwards.
  const ZephelTag tag = zephel_frame_tag(key, {p, out.tag_offset}, {p + out.header_len, out.payload_len});
  std::memcpy(p + out.tag_offset, tag.data(), tag.size());
  return out;
}

ZephelResult<ZephelEncodedFrame> zephel_encode_frame_with_magic(const ZephelFrame& frame, ByteView body,
                                                                ByteView key, ZephelMagic magic) {
  return zephel_encode_frame_parts(frame, {body}, key, magic);
}

ZephelResult<ZephelEncodedFrame> zephel_encode_frame(const ZephelFrame& frame, ByteView body, ByteView key) {
  return zephel_encode_frame_parts(frame, {body}, key, kZephelMagic);
}

// Only the 14 peeked bytes are read before deciding; a bad magic or header_len found there is
// reported while nothing has been consumed.
ZephelResult<std::optional<ZephelFrame>> zephel_decode_frame(ZephelRecvBuffer& buffer) {
  ByteView head = buffer.data();
  // kPeekLen reaches through payload_len, the least needed to know the frame size.
  if (head.size() < kPeekLen) return std::nullopt;
  if (magic_at(head.data()) != kZephelMagic)
    return zephel_fail(ZephelError::invalid_magic(kZephelMagic, magic_at(head.data())));
  const std::uint16_t header_len = load_be16(head.data() + kOffHeaderLen);
  // A header under 80 bytes could not hold the fixed part and the tag; rejecting it keeps
  // tag_offset at 48 or more below.
  if (header_len < kZephelMinHeaderLen)
    return zephel_fail(ZephelError::invalid_header_length(header_len, kZephelMinHeaderLen));
  const std::uint32_t payload_len = load_be32(head.data() + kOffPayloadLen);
  // Summed in 64 bits: header_len up to 65535 plus payload_len up to 2^32 - 1 cannot wrap.
  const std::uint64_t total = std::uint64_t{header_len} + payload_len;
  if (head.size() < total) return std::nullopt;

  ZephelFrame f;
  // Everything below reads from f.wire, not from the buffer.
  f.wire = buffer.split(static_cast<std::size_t>(total));
  const std::uint8_t* p = f.wire.data();
  // The first checks again, on the bytes that left the buffer.
  if (magic_at(p) != kZephelMagic) return zephel_fail(ZephelError::invalid_magic(kZephelMagic, magic_at(p)));
  if (header_len < kZephelMinHeaderLen)
    return zephel_fail(ZephelError::invalid_header_length(header_len, kZephelMinHeaderLen));
  f.version = p[kOffVersion];
  if (f.version != kZephelVersion) return zephel_fail(ZephelError::unsupported_version(f.version));
  if (!known_message_type(p[kOffType])) return zephel_fail(ZephelError::unknown_message_type(p[kOffType]));
  f.message_type = static_cast<ZephelMessageType>(p[kOffType]);
  f.flags = load_be16(p + kOffFlags);
  f.key_id = load_be32(p + kOffKeyId);
  std::memcpy(f.session_id.data(), p + kOffSessionId, f.session_id.size());
  std::memcpy(f.nonce.data(), p + kOffNonce, f.nonce.size());
  // count is only what the sender claims; the loop checks each entry against the space left before
  // the tag.
  const std::uint16_t count = load_be16(p + kOffExtCount);
  f.header_len = header_len;
  f.payload_len = payload_len;
  f.tag_offset = header_len - kZephelTagLen;

  // Reserves no more than the 4-byte entry headers that fit before the tag, so a large count in a
  // small header allocates little; with header_len 80 the cap is 0.
  f.extensions.reserve(std::min<std::size_t>(count, (f.tag_offset - kZephelFixedHeaderLen) / 4));
  std::size_t at = kZephelFixedHeaderLen;
  for (std::size_t i = 0; i < count; ++i) {
    // at never passes tag_offset, so these subtractions do not wrap; fewer than 4 bytes left means
    // an entry header would overlap the tag.
    if (f.tag_offset - at < 4) return zephel_fail(ZephelError::invalid_tlv(i));
    const std::uint16_t type = load_be16(p + at);
    const std::uint16_t len = load_be16(p + at + 2);
    // Rejects a value running into the tag: at 60 with tag_offset 68 leaves 4 bytes for the value,
    // so len 5 fails.
    if (f.tag_offset - at - 4 < len) return zephel_fail(ZephelError::invalid_tlv(i));
    // The value is taken with f.wire.sub at its offset, just past the 4-byte entry header.
    f.extensions.push_back({type, f.wire.sub(at + 4, len)});
    at += 4 + len;
  }
  // Bytes left over between the last entry and the tag are also rejected, so the extensions must
  // fill that space exactly.
  if (at != f.tag_offset) return zephel_fail(ZephelError::extension_count_mismatch(count, f.extensions.size()));
  std::memcpy(f.tag.data(), p + f.tag_offset, kZephelTagLen);
  // The body is the payload_len bytes after header_len; f.wire holds exactly header_len +
  // payload_len bytes.
  f.body = f.wire.sub(header_len, payload_len);
  return f;
}

// Keeps the first tag.size() bytes (32) of the HMAC-SHA256 digest of header then body.
ZephelTag zephel_frame_tag(ByteView key, ByteView header, ByteView body) {
  crypto::Digest d = crypto::hmac(crypto::HashAlg::Sha256, key, {header, body});
  ZephelTag tag;
  std::copy_n(d.data(), tag.size(), tag.data());
  return tag;
}

bool verify_frame_tag(const ZephelFrame& frame, ByteView key) {
  // Returns false without hashing when the layout fields do not put a tag ending at header_len
  // inside wire; a default-constructed frame, with tag_offset 0 and header_len 0, fails here.
  if (frame.wire.size() < std::size_t{frame.header_len} || frame.tag_offset + kZephelTagLen != frame.header_len)
    return false;
  const ZephelTag want = zephel_frame_tag(key, frame.wire.view().first(frame.tag_offset), frame.body);
  return crypto::constant_time_equal(want, frame.tag);
}

namespace {

// Truncated {offset + width, size} when the field does not fit.
std::optional<ZephelError> missing(ByteView bytes, std::size_t offset, std::size_t width) {
  // offset is tested first so bytes.size() - offset cannot wrap; 6 bytes at offset 4 with width 4
  // leave 2 and yield Truncated{8, 6}.
  if (offset <= bytes.size() && bytes.size() - offset >= width) return std::nullopt;
  return ZephelError::truncated(offset + width, bytes.size());
}

}  // namespace

ZephelResult<std::uint16_t> read_u16(ByteView bytes, std::size_t offset) {
  if (auto e = missing(bytes, offset, 2)) return zephel_fail(*e);
  return load_be16(bytes.data() + offset);
}

ZephelResult<std::uint32_t> read_u32(ByteView bytes, std::size_t offset) {
  if (auto e = missing(bytes, offset, 4)) return zephel_fail(*e);
  return load_be32(bytes.data() + offset);
}

ZephelResult<std::uint64_t> read_u64(ByteView bytes, std::size_t offset) {
  if (auto e = missing(bytes, offset, 8)) return zephel_fail(*e);
  return load_be64(bytes.data() + offset);
}

Bytes encode_stream_data_body(std::uint64_t stream_id, ByteView data) {
  Bytes out;
  out.reserve(8 + data.size());
  put_be64(out, stream_id);
  put_bytes(out, data);
  return out;
}

ZephelResult<ZephelStreamDataBody> decode_stream_data_body(const SharedBytes& body) {
  // A body under 8 bytes fails as Truncated{8, size}; everything after the id, possibly nothing,
  // is the data.
  auto id = read_u64(body, 0);
  if (!id) return zephel_fail(id.error());
  return ZephelStreamDataBody{*id, body.sub(8)};
}

Bytes encode_u64_body(std::uint64_t value) {
  Bytes out;
  put_be64(out, value);
  return out;
}

ZephelResult<std::uint64_t> decode_u64_body(ByteView body) { return read_u64(body, 0); }

ZephelResult<Bytes> encode_stream_open_body(std::uint64_t stream_id, ZephelStreamKind kind,
                                            std::uint32_t initial_window, ByteView target) {
  // Checked because the target length goes out as a u16.
  if (target.size() > kMaxU16) return zephel_fail(ZephelError::field_too_long("stream_open.target"));
  Bytes out;
  // 18 fixed bytes: id 8, kind 1, a zero u8, a zero u16, window 4 and target length 2.
  out.reserve(18 + target.size());
  put_be64(out, stream_id);
  put_u8(out, static_cast<std::uint8_t>(kind));
  put_u8(out, 0);
  put_be16(out, 0);
  put_be32(out, initial_window);
  put_be16(out, static_cast<std::uint16_t>(target.size()));
  put_bytes(out, target);
  return out;
}

ZephelResult<Bytes> encode_client_open_body(ByteView ticket_id, std::uint64_t epoch,
                                            const ZephelOpenSettings& settings) {
  if (ticket_id.size() > kMaxU16) return zephel_fail(ZephelError::field_too_long("client_open.ticket_id"));
  Bytes out;
  // 34 fixed bytes: ticket length 2, epoch 8, a zero u64 and four u32 settings.
  out.reserve(34 + ticket_id.size());
  put_be16(out, static_cast<std::uint16_t>(ticket_id.size()));
  put_bytes(out, ticket_id);
  put_be64(out, epoch);
  put_be64(out, 0);
  for (std::uint32_t s : settings) put_be32(out, s);
  return out;
}

ZephelResult<Bytes> encode_go_away_body(const ZephelGoAway& go_away) {
  if (go_away.message.size() > kMaxU16) return zephel_fail(ZephelError::field_too_long("go_away.message"));
  Bytes out;
  // 14 fixed bytes: reason 4, last stream id 8 and message length 2.
  out.reserve(14 + go_away.message.size());
  put_be32(out, go_away.reason);
  put_be64(out, go_away.last_stream_id);
  put_be16(out, static_cast<std::uint16_t>(go_away.message.size()));
  put_bytes(out, go_away.message);
  return out;
}

ZephelResult<std::optional<ZephelGoAway>> decode_go_away_body(ByteView body) {
  if (body.empty()) return std::nullopt;
  // Any non-empty body needs the whole 14-byte fixed part.
  if (body.size() < 14) return zephel_fail(ZephelError::truncated(14, body.size()));
  ZephelGoAway g;
  g.reason = load_be32(body.data());
  // Reasons above 4 are rejected before the rest is read.
  if (g.reason > 4) return zephel_fail(ZephelError::unknown_go_away_reason(g.reason));
  g.last_stream_id = load_be64(body.data() + 4);
  const std::size_t len = load_be16(body.data() + 12);
  // "go_away.message_end": the message must be there in full.
  if (body.size() - 14 < len) return zephel_fail(ZephelError::truncated(14 + len, body.size()));
  // Decoded with utf8_lossy rather than rejected, so malformed message text does not fail the
  // body.
  g.message = utf8_lossy(as_chars(body.subspan(14, len)));
  return g;
}

void encode_window_update_extensions(std::span<const ZephelWindowUpdate> updates,
                                     std::vector<ZephelExtension>& extensions) {
  for (const auto& u : updates) {
    // Each value is 12 bytes: stream id 8 then increment 4, big-endian.
    std::uint8_t v[12];
    store_be64(v, u.stream_id);
    store_be32(v + 8, u.increment);
    extensions.push_back({kExtWindowUpdate, SharedBytes::copy_of(v)});
  }
}

}  // namespace quorb::protocol::zephel
