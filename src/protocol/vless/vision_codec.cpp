/*
 * Implements client-side VLESS Vision framing: outgoing data is cut into padded frames, and
 * incoming frames are stripped back to their content. On write, client_hello_filter tracks whether
 * the stream starts with a TLS ClientHello; on read, server_hello_filter checks the content for a
 * TLS 1.3 ServerHello. frame_write uses these flags to choose Continue, End or Direct. After an
 * End or Direct frame is built, the caller must call frame_sent once it is flushed, which turns
 * padding off and reports whether to switch to direct copying. unframe is a byte-driven state
 * machine that resumes across calls.
 */
#include "protocol/vless/vision_codec.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/secure.h"

namespace quorb::protocol::vless {

namespace {

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The record size is the 16-bit length in bytes 3 and 4 plus the 5-byte header; for example, 00 c8
// gives 205. Callers must supply at least 5 bytes.
std::size_t record_total(ByteView b) { return std::size_t{load_be16(b.data() + 3)} + 5; }

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

// Counts every non-dash character, even past 32, so the error reports the real count, but stores
// only the first 32. The hex check runs after the length check.
net::ConnectorResult<VisionUserId> parse_vision_uuid(std::string_view text) {
  std::array<std::uint8_t, 32> digits{};
  std::size_t n = 0;
  for (char c : text) {
    if (c == '-') continue;
    if (n < digits.size()) digits[n] = static_cast<std::uint8_t>(c);
    ++n;
  }
  if (n != 32) {
    return std::unexpected(net::ConnectorError::config(
        fmt::format("invalid VLESS UUID length for Vision flow: expected 32 hex characters, got {}", n)));
  }
  VisionUserId id{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(net::ConnectorError::config("invalid VLESS UUID hex for Vision flow"));
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

namespace vision {

std::optional<std::size_t> client_hello_record(ByteView b) {
  // Byte 5 is the first handshake message type. Unlike server_hello_record, the minor version byte
  // is not checked here.
  if (b.size() < 6 || b[0] != 0x16 || b[1] != 0x03 || b[5] != 0x01) return std::nullopt;
  return record_total(b);
}

std::optional<std::size_t> server_hello_record(ByteView b) {
  if (b.size() < 6 || b[0] != 0x16 || b[1] != 0x03 || b[2] != 0x03 || b[5] != 0x02) return std::nullopt;
  return record_total(b);
}

// True for up to 5 bytes that could still grow into a handshake record header, so a header split
// across chunks can be kept for the next chunk.
bool partial_record_header(ByteView b) {
  return !b.empty() && b.size() <= 5 && b[0] == 0x16 && (b.size() < 2 || b[1] == 0x03);
}

bool complete_client_hello(ByteView b) {
  auto total = client_hello_record(b);
  return total && *total <= b.size();
}

// Requires the kVersions pattern somewhere in the buffer and a whole ServerHello record. The
// session id length sits at byte 43, after the 5-byte record header, 4-byte handshake header,
// 2-byte version and 32-byte random. The cipher suite follows the session id and must lie in
// 0x1301..0x1304.
bool tls13_server_hello(ByteView b) {
  static constexpr std::array<std::uint8_t, 6> kVersions{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  if (std::search(b.begin(), b.end(), kVersions.begin(), kVersions.end()) == b.end()) return false;
  auto total = server_hello_record(b);
  if (!total || *total > b.size() || b.size() < 44) return false;
  std::size_t sid = b[43];
  if (b.size() < 46 + sid) return false;
  auto suite = load_be16(b.data() + 44 + sid);
  return suite >= 0x1301 && suite <= 0x1304;
}

// True only when b is a run of complete records of type 0x17, version 03 03, with no leftover
// bytes. An empty chunk counts as true.
bool whole_application_data(ByteView b) {
  std::size_t at = 0;
  while (at < b.size()) {
    if (b.size() - at < 5 || b[at] != 0x17 || b[at + 1] != 0x03 || b[at + 2] != 0x03) return false;
    std::size_t end = at + record_total(b.subspan(at));
    if (end > b.size()) return false;
    at = end;
  }
  return true;
}

}  // namespace vision

// There is no padding for an empty End frame. With long_padding and under 900 content bytes,
// padding brings the frame body to 900-1399 bytes; otherwise it is 0-255 random bytes. For
// example, 100 content bytes with a random value of 1234 give 1234 % 500 + 900 - 100 = 1034 bytes
// of padding.
Bytes VisionCodec::build_frame(ByteView content, std::uint8_t command, bool long_padding) {
  std::size_t padding;
  if (content.empty() && command == vision::kEnd) {
    padding = 0;
  } else if (content.size() < 900 && long_padding) {
    auto r = crypto::random_array<2>();
    padding = load_be16(r.data()) % 500 + 900 - content.size();
  } else {
    padding = crypto::random_array<1>()[0];
  }
  Bytes frame;
  // The 16-byte user id is prefixed only to the first frame built after the pending flag is set,
  // and then the flag is cleared.
  frame.reserve((user_id_pending_ ? 16 : 0) + 5 + content.size() + padding);
  if (user_id_pending_) {
    append(frame, user_id_);
    user_id_pending_ = false;
  }
  // The header is the command, then the content length and padding length, each big-endian 16-bit.
  frame.push_back(command);
  frame.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(content.size()));
  frame.push_back(static_cast<std::uint8_t>(padding >> 8));
  frame.push_back(static_cast<std::uint8_t>(padding));
  append(frame, content);
  std::size_t at = frame.size();
  frame.resize(at + padding);
  crypto::random_bytes(MutableByteView(frame).subspan(at));
  return frame;
}

// Runs on each written chunk until a complete ClientHello is seen, counting down
// packets_to_filter_. It handles four cases: continuing a record whose size is known, a chunk that
// starts a ClientHello record, a bare header prefix, and bytes appended to such a prefix.
void VisionCodec::client_hello_filter(ByteView chunk) {
  if (client_hello_seen_) return;
  packets_to_filter_ = std::max(0, packets_to_filter_ - 1);
  const std::size_t n = chunk.size();
  if (remaining_client_hello_ > 0) {
    std::size_t take = std::min(n, remaining_client_hello_);
    append(client_hello_buffer_, chunk.first(take));
    remaining_client_hello_ -= take;
    if (remaining_client_hello_ == 0) {
      // is_tls_ may already be set from the header; the hello counts as seen only once every
      // declared byte has arrived.
      if (vision::complete_client_hello(client_hello_buffer_)) is_tls_ = client_hello_seen_ = true;
      client_hello_buffer_ = {};
    }
  } else if (auto total = vision::client_hello_record(chunk)) {
    is_tls_ = true;
    if (*total > n) {
      client_hello_buffer_.assign(chunk.begin(), chunk.end());
      remaining_client_hello_ = *total - n;
    } else {
      client_hello_seen_ = true;
    }
  } else if (vision::partial_record_header(chunk)) {
    client_hello_buffer_.assign(chunk.begin(), chunk.end());
  } else if (!client_hello_buffer_.empty()) {
    append(client_hello_buffer_, chunk);
    if (auto t = vision::client_hello_record(client_hello_buffer_)) {
      is_tls_ = true;
      if (*t > client_hello_buffer_.size()) {
        remaining_client_hello_ = *t - client_hello_buffer_.size();
      } else {
        client_hello_seen_ = true;
        client_hello_buffer_ = {};
      }
    } else if (!vision::partial_record_header(client_hello_buffer_)) {
      client_hello_buffer_ = {};
    }
  }
}

// Frames at most kMaxContent bytes, and the result reports how many were taken so the caller can
// send the rest.
VisionCodec::WriteFrame VisionCodec::frame_write(ByteView data) {
  ByteView chunk = data.first(std::min(data.size(), vision::kMaxContent));
  client_hello_filter(chunk);
  const bool app_data = vision::whole_application_data(chunk);
  // Direct needs a seen ClientHello, a TLS 1.3 ServerHello, and a chunk made only of whole
  // application-data records.
  const bool direct = client_hello_seen_ && tls13_server_hello_ && app_data;
  // End is chosen for TLS application data, or when fewer than 2 filter packets remain and no
  // ServerHello has been seen.
  const bool end = (app_data && is_tls_) || (packets_to_filter_ < 2 && !server_hello_seen_);
  const std::uint8_t command = direct ? vision::kDirect : end ? vision::kEnd : vision::kContinue;
  // Long padding is used while a ClientHello has been seen or is still being gathered.
  const bool long_padding = client_hello_seen_ || remaining_client_hello_ > 0 || !client_hello_buffer_.empty();
  WriteFrame out{build_frame(chunk, command, long_padding), chunk.size(), command};
  if (direct || end) {
    stop_after_flush_ = true;
    direct_after_flush_ = direct;
  }
  return out;
}

Bytes VisionCodec::frame_user_id() { return build_frame({}, vision::kContinue, true); }

// Returns at most one End frame, and none once padding is off. It also arms frame_sent.
std::optional<Bytes> VisionCodec::frame_shutdown() {
  if (!padding_on_ || end_sent_) return std::nullopt;
  Bytes frame = build_frame({}, vision::kEnd, false);
  stop_after_flush_ = true;
  end_sent_ = true;
  return frame;
}

// Returns true only once, for a flushed Direct frame, and clears the flags so later calls return
// false.
bool VisionCodec::frame_sent() {
  if (!stop_after_flush_) return false;
  const bool direct = direct_after_flush_;
  direct_after_flush_ = false;
  padding_on_ = false;
  stop_after_flush_ = false;
  return direct;
}

// Mirrors the client filter on received content, but does not buffer a split header prefix.
// packets_to_filter_ is zeroed once a whole ServerHello has been judged.
void VisionCodec::server_hello_filter(ByteView chunk) {
  if (tls13_server_hello_) return;
  packets_to_filter_ = std::max(0, packets_to_filter_ - 1);
  if (remaining_server_hello_ > 0) {
    std::size_t take = std::min(chunk.size(), remaining_server_hello_);
    append(server_hello_buffer_, chunk.first(take));
    remaining_server_hello_ -= take;
    if (remaining_server_hello_ == 0) {
      if (vision::tls13_server_hello(server_hello_buffer_)) server_hello_seen_ = tls13_server_hello_ = is_tls_ = true;
      server_hello_buffer_ = {};
      packets_to_filter_ = 0;
    }
  } else if (auto total = vision::server_hello_record(chunk)) {
    is_tls_ = server_hello_seen_ = true;
    if (*total > chunk.size()) {
      server_hello_buffer_.assign(chunk.begin(), chunk.end());
      remaining_server_hello_ = *total - chunk.size();
    } else {
      if (vision::tls13_server_hello(chunk.first(*total))) tls13_server_hello_ = true;
      packets_to_filter_ = 0;
    }
  }
}

// Continue returns to reading the next header. Direct sets read_direct, any command other than End
// is reported as unknown_command, and all of these except Continue switch to Raw.
void VisionCodec::finish_frame(Unframed& result) {
  if (command_ == vision::kContinue) {
    read_state_ = ReadState::Header;
    return;
  }
  if (command_ == vision::kDirect) result.read_direct = true;
  else if (command_ != vision::kEnd) result.unknown_command = command_;
  read_state_ = ReadState::Raw;
}

VisionCodec::Unframed VisionCodec::unframe(ByteView in, Bytes& out) {
  Unframed result;
  while (!in.empty()) {
    switch (read_state_) {
      case ReadState::UserId: {
        const std::uint8_t b = in[0];
        in = in.subspan(1);
        // On the first mismatch, the matched part of the user id is returned as data, followed by
        // this byte, and the rest of the stream passes through raw.
        if (b != user_id_[matched_]) {
          append(out, ByteView(user_id_).first(matched_));
          out.push_back(b);
          read_state_ = ReadState::Raw;
        } else if (++matched_ == user_id_.size()) {
          read_state_ = ReadState::Header;
          header_fill_ = 0;
        }
        break;
      }
      case ReadState::Header: {
        std::size_t take = std::min(in.size(), header_.size() - header_fill_);
        std::copy_n(in.begin(), take, header_.begin() + header_fill_);
        header_fill_ += take;
        in = in.subspan(take);
        if (header_fill_ < header_.size()) break;
        command_ = header_[0];
        content_left_ = load_be16(header_.data() + 1);
        padding_left_ = load_be16(header_.data() + 3);
        header_fill_ = 0;
        // A frame with no content skips straight to its padding.
        read_state_ = content_left_ > 0 ? ReadState::Content : ReadState::Padding;
        break;
      }
      case ReadState::Content: {
        ByteView chunk = in.first(std::min(in.size(), content_left_));
        append(out, chunk);
        // Each content slice is also scanned for the ServerHello, which feeds the Direct decision
        // in frame_write.
        server_hello_filter(chunk);
        content_left_ -= chunk.size();
        in = in.subspan(chunk.size());
        if (content_left_ == 0) read_state_ = ReadState::Padding;
        break;
      }
      case ReadState::Padding: {
        std::size_t skip = std::min(in.size(), padding_left_);
        padding_left_ -= skip;
        in = in.subspan(skip);
        if (padding_left_ == 0) finish_frame(result);
        break;
      }
      case ReadState::Raw:
        append(out, in);
        in = {};
        break;
    }
  }
  // A frame without padding ends with its last content byte.
  if (read_state_ == ReadState::Padding && padding_left_ == 0) finish_frame(result);
  return result;
}

}  // namespace quorb::protocol::vless
