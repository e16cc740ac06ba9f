#pragma once
// Bounds-checked reading and length-prefixed writing of TLS structures.
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace quorb::tls {

// Reads big-endian fields from a byte view; every read fails (returns false)
// rather than run past the end.
class WireReader {
 public:
  explicit WireReader(ByteView data) : data_(data) {}

  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  ByteView rest() const { return data_.subspan(pos_); }

  bool u8(std::uint8_t& v) {
    if (remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (remaining() < 2) return false;
    v = load_be16(data_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool u24(std::uint32_t& v) {
    if (remaining() < 3) return false;
    const std::uint8_t* p = data_.data() + pos_;
    v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    pos_ += 3;
    return true;
  }
  bool bytes(std::size_t n, ByteView& out) {
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A vector with a 1-, 2- or 3-byte length prefix.
  bool vec8(ByteView& out) {
    std::uint8_t n;
    return u8(n) && bytes(n, out);
  }
  bool vec16(ByteView& out) {
    std::uint16_t n;
    return u16(n) && bytes(n, out);
  }
  bool vec24(ByteView& out) {
    std::uint32_t n;
    return u24(n) && bytes(n, out);
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

inline void put_be24(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Opens a length prefix of `width` bytes; close() fills it in.
class LengthPrefix {
 public:
  LengthPrefix(Bytes& out, int width) : out_(out), width_(width), at_(out.size()) { out.resize(at_ + width); }
  void close() {
    std::size_t n = out_.size() - at_ - width_;
    for (int i = 0; i < width_; ++i) out_[at_ + width_ - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  }

 private:
  Bytes& out_;
  int width_;
  std::size_t at_;
};

inline void put_vec8(Bytes& out, ByteView v) {
  put_u8(out, static_cast<std::uint8_t>(v.size()));
  put_bytes(out, v);
}
inline void put_vec16(Bytes& out, ByteView v) {
  put_be16(out, static_cast<std::uint16_t>(v.size()));
  put_bytes(out, v);
}

}  // namespace quorb::tls
