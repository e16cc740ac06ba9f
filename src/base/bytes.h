/*
 * Defines byte buffer and view aliases, big-endian loads and stores on raw pointers, appending
 * writers that grow a Bytes buffer, and the hex and base64 codecs that bytes.cpp implements.
 */
#pragma once
// Byte helpers: big-endian integers, hex and base64.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// Reinterprets the characters in place, so the view is valid only while the string's storage
// lives.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads p[0] as the high byte; the caller must supply 2 readable bytes, e.g. 0x12 0x34 give
// 0x1234.
inline std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// Each byte is widened to uint32_t before shifting, so a set top bit in p[0] cannot overflow a
// signed int when shifted by 24.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
// Writes the high byte first; no bounds are checked, so p must have room for 2 bytes.
inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Appending writer for building wire messages.
inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// Encodes into a stack buffer and appends it, so out grows by exactly 4 bytes in big-endian order.
inline void put_be32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_be32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void put_be64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  store_be64(b, v);
  out.insert(out.end(), b, b + 8);
}
inline void put_bytes(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
// Appends the raw characters with no terminator or length prefix.
inline void put_bytes(Bytes& out, std::string_view v) { put_bytes(out, as_bytes(v)); }

// Lower-case hex.
std::string hex_encode(ByteView data);
// Accepts upper and lower case; none on odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

enum class Base64Alphabet { Standard, UrlSafe };
// Indifferent accepts text with or without '=', but text that has padding must still be a multiple
// of 4 characters long.
enum class Base64Padding { Padded, Unpadded, Indifferent };

std::string base64_encode(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          bool pad = true);
// Strict decode: the alphabet given, no whitespace, padding as asked, and
// trailing bits of the last symbol zero.
std::optional<Bytes> base64_decode(std::string_view text,
                                   Base64Alphabet alphabet = Base64Alphabet::Standard,
                                   Base64Padding padding = Base64Padding::Padded);

}  // namespace quorb
