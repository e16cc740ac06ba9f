#pragma once
// WebSocket (RFC 6455) client codec, sans-I/O: the opening request, the check
// of the server's answer, client frame encoding and a streaming decoder of
// server frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace quorb::transport {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// The request of one opening, or the error text of the step that refused it.
struct WsOpening {
  std::string request;  // the bytes to write
  std::string key;      // Sec-WebSocket-Key as sent
};

// Builds the opening request for host:port (an IPv6 literal is bracketed),
// path as given (a "/" is put in front when missing), the extra headers in
// order. key16 is the 16 random bytes of the key.
Result<WsOpening, std::string> ws_build_opening(std::string_view host, std::uint16_t port, bool tls,
                                                std::string_view path, const WsHeaders& headers, ByteView key16);

// Sec-WebSocket-Accept for a key: Base64 of SHA-1 of the key and the fixed GUID.
std::string ws_accept_value(std::string_view key);

// Checks the server's answer at the front of buf. None while the head is
// incomplete; else the head's length (the bytes after it are frames), or the
// reason text of a refusal.
inline constexpr std::size_t kWsMaxResponseHead = 16384;
std::optional<Result<std::size_t, std::string>> ws_check_response(ByteView buf, std::string_view key);

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Appends one final, masked client frame.
void ws_encode_frame(Bytes& out, WsOpcode opcode, ByteView payload, std::array<std::uint8_t, 4> mask);

// Streaming decoder of server frames. Binary payload is handed on as it
// arrives; text payload is dropped; control frames come whole.
class WsFrameDecoder {
 public:
  static constexpr std::uint64_t kMaxFrame = 16 * 1024 * 1024;
  static constexpr std::uint64_t kMaxMessage = 64 * 1024 * 1024;

  struct Event {
    enum class Kind : std::uint8_t { Data, Ping, Pong, Close };
    Kind kind;
    ByteView payload;  // points into the input given to next()
  };
  struct Step {
    std::size_t consumed = 0;
    std::optional<Event> event;
  };

  // Consumes a prefix of input. consumed 0 without an event: more input is
  // needed (the unconsumed bytes must be offered again, followed by more).
  Result<Step, std::string> next(ByteView input);
  // A frame's payload, or a fragmented message, is still to come.
  bool mid_unit() const { return in_frame_ || in_message_; }

 private:
  std::uint64_t remaining_ = 0;  // payload bytes left in the current data frame
  bool in_frame_ = false;
  bool frame_text_ = false;
  bool in_message_ = false;  // a fragmented data message is open
  bool message_text_ = false;
  std::uint64_t message_size_ = 0;
};

}  // namespace quorb::transport
