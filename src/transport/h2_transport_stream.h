#pragma once
// H2TransportStream: a byte stream carried in one HTTP/2 request. The request
// body takes the writes, the response body gives the reads. In gRPC mode each
// write is one gRPC message holding one Hunk, and the response's messages are
// unpacked the same way; in plain mode the bytes go as they are.
#include <optional>
#include <string>

#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "transport/h2_client.h"

namespace quorb::transport {

class H2TransportStream final : public net::ProxyStream {
 public:
  H2TransportStream(H2ResponseFuture response, H2SendStream send, bool grpc);

  boost::asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override;
  // Queues the whole slice as one DATA payload; waits only while the
  // stream's send buffer is full.
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // Readiness from the bytes already unpacked and the next DATA chunk,
  // which wait_readable takes over from the connection.
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  IoResult<std::size_t> try_read(MutableByteView buf) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Ends the request body (gRPC: trailers "grpc-status: 0"); reads go on.
  boost::asio::awaitable<IoResult<void>> shutdown() override;

 private:
  boost::asio::awaitable<IoResult<void>> take_response();

  Bytes pending_;  // unpacked response bytes not yet read
  std::size_t pending_offset_ = 0;
  Bytes raw_;  // response body bytes not yet unpacked (gRPC)
  H2ResponseFuture response_;
  bool response_taken_ = false;
  H2SendStream send_;
  std::optional<H2RecvStream> body_;
  bool grpc_;
  bool write_closed_ = false;
  bool read_ended_ = false;  // the response body ended
};

// Largest gRPC message accepted from the peer.
inline constexpr std::size_t kMaxGrpcMessage = 4 * 1024 * 1024;

// The request that carries the stream: POST to https://authority/path, with
// the gRPC headers in gRPC mode.
H2Request h2_transport_request(const std::string& authority, const std::string& path, bool grpc);

// Sends the request with its body left open and wraps it. A request that
// cannot be built is Config "h2 request build failed: {}"; one the connection
// refuses is Handshake "h2 request send failed: {}".
boost::asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> open_h2_transport_stream(H2SendRequest& sender,
                                                                                           const std::string& authority,
                                                                                           const std::string& path,
                                                                                           bool grpc);

}  // namespace quorb::transport
