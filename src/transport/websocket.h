#pragma once
// WebSocket transport: opens a WebSocket over a lower stream and turns it
// into a byte stream. Caller writes leave as binary messages; the payloads of
// received binary messages are read back. A writer pump sends what the
// caller put into an in-memory pipe; a reader pump decodes the connection
// and hands the received payload to the caller's reads.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "net/proxy_stream.h"
#include "transport/ws_codec.h"

namespace quorb::transport {

struct WsClientConfig {
  std::string path = "/";
  WsHeaders headers;
  std::size_t pipe_capacity = 16384;  // bytes the caller's writes may hold unsent
  std::size_t max_chunk = 65536;      // read size of the writer pump
};

// Runs the opening handshake over stream and starts the pumps. The error is
// the text of the step that failed ("websocket handshake failed: ...", ...).
boost::asio::awaitable<Result<net::ProxyStreamPtr, std::string>> websocket_connect(net::ProxyStreamPtr stream,
                                                                                   std::string host, std::uint16_t port,
                                                                                   bool tls, WsClientConfig config);

}  // namespace quorb::transport
