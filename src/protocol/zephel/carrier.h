#pragma once
// The Zephel HTTP/2 carrier: one POST request per HTTP/2 connection whose
// request body carries our frames and whose response body carries the
// server's. zephel_connect_http2_session runs TLS (optional), HTTP/2, the
// request and ClientOpen / ServerAccept, and leaves three tasks running: the
// HTTP/2 connection, the request-body writer and the response-body reader,
// joined to the session by an in-memory pipe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/pipe.h"
#include "protocol/zephel/auth.h"
#include "protocol/zephel/session.h"
#include "tls/error.h"

namespace quorb::protocol::zephel {

struct ZephelCarrierTls {
  std::string server_name;
  std::string authority;
  std::vector<std::string> alpn;
  std::string fingerprint;
  std::optional<std::string> ca_path;
  bool allow_insecure = false;

  // Never fails: "[v6]:port" / "[v6]" give v6, "host:port" the part before
  // the last ':', text without ':' itself.
  static ZephelCarrierTls from_authority(std::string_view authority);
};

struct ZephelServerKey {
  std::string key;  // its bytes, as they are
  std::uint32_t key_id = 0;
};

struct ZephelHttp2CarrierConfig {
  std::string path = "/zephel/session";
  std::string content_type = "application/zephel+v1";
  std::optional<ZephelCarrierTls> tls;
  std::optional<ZephelAntiFingerprint> anti_fingerprint;
  std::optional<ZephelServerKey> server_key;
  boost::asio::ip::tcp::endpoint server_addr;
  std::size_t window = 262144;  // each direction of the carrier pipe (at least 4096)
  std::size_t limit = 32;       // request-body chunks (at least 1)
  const Clock* clock = &SystemClock::instance();

  static ZephelHttp2CarrierConfig make(boost::asio::ip::tcp::endpoint server_addr,
                                       std::optional<ZephelCarrierTls> tls);
};

struct ZephelSessionSettings {
  Bytes key;
  std::uint32_t key_id = 0;
  Bytes ticket_id;
  ZephelSessionId session_id{};
  std::uint64_t created = 0;  // Unix seconds
  std::array<std::uint64_t, 7> limits{262144, 8388608, 131072, 131072, 256, 16, 16384};
  std::array<std::uint32_t, 2> carrier_windows{4194304, 4194304};
};

class ZephelHttp2Error {
 public:
  enum class Kind : std::uint8_t { Io, Tls, RequestBuild, Http2, Carrier, UnexpectedStatus, UnexpectedContentType };

  static ZephelHttp2Error io(IoError e) { return {Kind::Io, e.to_string(), {}}; }
  static ZephelHttp2Error tls(const tls::TlsTransportError& e);
  static ZephelHttp2Error request_build(std::string text) { return {Kind::RequestBuild, std::move(text), {}}; }
  static ZephelHttp2Error http2(std::string text) { return {Kind::Http2, std::move(text), {}}; }
  static ZephelHttp2Error carrier(ZephelCarrierError e);
  static ZephelHttp2Error unexpected_status(std::uint16_t status);
  static ZephelHttp2Error unexpected_content_type(std::string text) {
    return {Kind::UnexpectedContentType, std::move(text), {}};
  }

  Kind kind() const { return kind_; }
  // The carrier error of Carrier.
  const std::optional<ZephelCarrierError>& carrier_error() const { return carrier_; }
  std::string to_string() const;

 private:
  ZephelHttp2Error(Kind kind, std::string text, std::optional<ZephelCarrierError> carrier)
      : kind_(kind), text_(std::move(text)), carrier_(std::move(carrier)) {}
  Kind kind_;
  std::string text_;
  std::optional<ZephelCarrierError> carrier_;
};

// The session's end of the carrier pipe, shared by its reader and writer.
using ZephelCarrierEnd = std::shared_ptr<PipeEnd>;

// Frames from the carrier, not authenticated here.
class ZephelCarrierReader {
 public:
  explicit ZephelCarrierReader(ZephelCarrierEnd end) : end_(std::move(end)), buffer_(16384) {}

  boost::asio::awaitable<Result<ZephelFrame, ZephelCarrierError>> read_frame();
  const ZephelRecvBuffer& buffer() const { return buffer_; }

 private:
  ZephelCarrierEnd end_;
  ZephelRecvBuffer buffer_;
};

// The session's write side of the carrier.
class ZephelCarrierWriter {
 public:
  explicit ZephelCarrierWriter(ZephelCarrierEnd end) : end_(std::move(end)) {}

  // Hands the session's queued bytes to the carrier, slice by slice, until
  // nothing is queued; waits while the pipe is full.
  boost::asio::awaitable<Result<void, ZephelCarrierError>> send_frame(ZephelSession& session);
  // Writes one slice: at least one byte unless it is empty.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) { return end_->write(data); }
  // Ends our request body once the bytes written so far have gone.
  void shutdown() { end_->shutdown_write(); }

 private:
  ZephelCarrierEnd end_;
};

struct ZephelCarrierSession {
  ZephelSession session;
  ZephelCarrierReader reader;
  ZephelCarrierWriter writer;
};

// Establishes an authenticated session (state Active) over the connected
// TCP socket.
boost::asio::awaitable<Result<std::unique_ptr<ZephelCarrierSession>, ZephelHttp2Error>> zephel_connect_http2_session(
    boost::asio::ip::tcp::socket tcp, ZephelHttp2CarrierConfig config, ZephelSessionSettings settings);

// The request path and content type for the given time: the configured ones
// without a profile, else derived from the path token.
struct ZephelCarrierRequestHead {
  std::string path;
  std::string content_type;
};
ZephelResult<ZephelCarrierRequestHead> zephel_carrier_request_head(const ZephelHttp2CarrierConfig& config,
                                                                   const ZephelSessionSettings& settings,
                                                                   std::uint64_t unix_seconds);

// The opening ClientOpen frame under the epoch key E, and E.
struct ZephelOpening {
  ZephelEncodedFrame frame;
  ZephelKey epoch_key;
};
ZephelResult<ZephelOpening> zephel_opening_frame(const ZephelHttp2CarrierConfig& config,
                                                 const ZephelSessionSettings& settings);

}  // namespace quorb::protocol::zephel
