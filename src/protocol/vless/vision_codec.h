#pragma once
// XTLS Vision framing, sans I/O: the user id parser, the TLS record tests,
// the padded frames of both directions and the ClientHello/ServerHello
// filters that decide when the framing ends (command 1) or goes direct
// (command 2).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "net/connector_error.h"

namespace quorb::protocol::vless {

using VisionUserId = std::array<std::uint8_t, 16>;

// The user id text without its hyphens, as 16 bytes.
net::ConnectorResult<VisionUserId> parse_vision_uuid(std::string_view text);

namespace vision {

inline constexpr std::size_t kMaxContent = 16363;
inline constexpr std::size_t kReadChunk = 16384;
inline constexpr std::uint8_t kContinue = 0;
inline constexpr std::uint8_t kEnd = 1;
inline constexpr std::uint8_t kDirect = 2;

// Total size of the ClientHello / ServerHello record that b starts with.
std::optional<std::size_t> client_hello_record(ByteView b);
std::optional<std::size_t> server_hello_record(ByteView b);
// 1 to 5 bytes that may begin a handshake record header.
bool partial_record_header(ByteView b);
bool complete_client_hello(ByteView b);
// A whole ServerHello record choosing TLS 1.3 with a TLS 1.3 suite.
bool tls13_server_hello(ByteView b);
// b is a run of whole application-data records (empty passes).
bool whole_application_data(ByteView b);

}  // namespace vision

// The state of one Vision stream shared by both directions.
class VisionCodec {
 public:
  explicit VisionCodec(const VisionUserId& user_id) : user_id_(user_id) {}

  // ---- writing
  struct WriteFrame {
    Bytes frame;
    std::size_t taken = 0;  // bytes of the caller's data in the frame
    std::uint8_t command = vision::kContinue;
  };
  bool padding_on() const { return padding_on_; }
  bool user_id_pending() const { return user_id_pending_; }
  // Frames the first min(size, 16363) bytes of data (not empty) through the
  // ClientHello filter; an ending command arms the switch after the send.
  WriteFrame frame_write(ByteView data);
  // The padding-only frame that carries the user id before the first read.
  Bytes frame_user_id();
  // The end frame of a shutdown while padding is on and none was built yet.
  std::optional<Bytes> frame_shutdown();
  // The pending frame is out: true when writes now go direct. Padding stops
  // after an ending frame.
  bool frame_sent();
  // Builds one frame (and clears the pending user id).
  Bytes build_frame(ByteView content, std::uint8_t command, bool long_padding);

  // ---- reading
  struct Unframed {
    bool read_direct = false;  // a frame with command 2 ended: switch reads
    std::optional<std::uint8_t> unknown_command;
  };
  // Unframes in, appending content (and raw bytes) to out.
  Unframed unframe(ByteView in, Bytes& out);
  bool read_raw() const { return read_state_ == ReadState::Raw; }

  // ---- filter state, for tests
  int packets_to_filter() const { return packets_to_filter_; }
  bool is_tls() const { return is_tls_; }
  bool client_hello_seen() const { return client_hello_seen_; }
  bool server_hello_seen() const { return server_hello_seen_; }
  bool tls13_server_hello() const { return tls13_server_hello_; }

 private:
  void client_hello_filter(ByteView chunk);
  void server_hello_filter(ByteView chunk);
  void finish_frame(Unframed& result);

  enum class ReadState : std::uint8_t { UserId, Header, Content, Padding, Raw };

  VisionUserId user_id_;
  Bytes client_hello_buffer_;
  Bytes server_hello_buffer_;
  int packets_to_filter_ = 8;
  std::size_t remaining_client_hello_ = 0;
  std::size_t remaining_server_hello_ = 0;
  bool client_hello_seen_ = false;
  bool tls13_server_hello_ = false;
  bool is_tls_ = false;
  bool server_hello_seen_ = false;
  bool padding_on_ = true;
  bool user_id_pending_ = true;
  bool stop_after_flush_ = false;
  bool direct_after_flush_ = false;
  bool end_sent_ = false;

  ReadState read_state_ = ReadState::UserId;
  std::size_t matched_ = 0;  // user id bytes matched
  std::array<std::uint8_t, 5> header_{};
  std::size_t header_fill_ = 0;
  std::uint8_t command_ = 0;
  std::size_t content_left_ = 0;
  std::size_t padding_left_ = 0;
};

}  // namespace quorb::protocol::vless
