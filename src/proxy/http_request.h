#pragma once
// The HTTP side of the local proxy without I/O: the end of a request's header
// block, the request line, CONNECT and absolute-URI targets, and the
// rewrite of a forwarded request into origin form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorb::proxy {

// Largest incomplete header block; the block may be one byte longer when
// that byte completes it.
inline constexpr std::size_t kMaxHttpHeaderBlock = 8192;

inline constexpr std::string_view kHttpConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kHttpBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr std::string_view kHttpForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
inline constexpr std::string_view kHttpBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view kHttpGatewayTimeout = "HTTP/1.1 504 Gateway Timeout\r\n\r\n";

struct HeaderBlockScan {
  enum class Status { Complete, NeedMore, TooLarge };
  Status status = Status::NeedMore;
  std::size_t length = 0;  // with Complete: the block's length, CR LF CR LF included
};

// Looks for the end of the header block at the start of buffered.
HeaderBlockScan scan_header_block(std::string_view buffered);

struct HttpAuthority {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HttpAuthority&) const = default;
};

// host[:port], [v6][:port]; the error text when the port is not a number
// up to 65535 or the brackets do not close.
Result<HttpAuthority, std::string> parse_http_authority(std::string_view text, std::uint16_t default_port);

struct HttpProxyRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string_view source_label;  // "http_connect" or "http"
  // The origin-form request to send on; absent for CONNECT.
  std::optional<std::string> rewritten;
};

struct HttpRequestError {
  bool send_bad_request = false;  // answer 400 before closing
  std::string message;
};

// Parses a complete header block.
Result<HttpProxyRequest, HttpRequestError> parse_http_proxy_request(std::string_view header_block);

}  // namespace quorb::proxy
