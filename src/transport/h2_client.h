#pragma once
// HTTP/2 client over any ProxyStream, on nghttp2 driven sans-I/O. All nghttp2
// calls run on the connection's strand; handles may be used from any
// executor. A caller waiting from another context that shuts down first goes
// with that context (its coroutine is destroyed there, never resumed); the
// connection's own context must outlive every handle. The handshake gives two
// halves: a request sender, and the connection, which must be run (run()) for
// any frame to move.
//
// Streams: send_request() gives a pending response and a send side. The send
// side queues DATA in a bounded per-stream buffer (a writer waits for space);
// the response gives the head, then the body as DATA chunks whose capacity
// the reader gives back with release_capacity(), then the trailers. Dropping
// every handle of a stream that is still open resets it (CANCEL); dropping
// the sender and every stream ends the connection with GOAWAY.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/io_error.h"
#include "base/result.h"
#include "net/proxy_stream.h"

namespace quorb::transport {

class H2Error {
 public:
  enum class Kind : std::uint8_t {
    Io,        // the transport below failed
    Protocol,  // we detected a protocol error (we sent GOAWAY or RST_STREAM)
    GoAway,    // the peer sent GOAWAY with an error code
    Reset,     // the peer reset the stream
    Closed,    // the connection is gone
    User,      // misuse of a handle (send after end, request not sendable)
  };

  H2Error(Kind kind, std::string text, std::uint32_t code = 0) : kind_(kind), code_(code), text_(std::move(text)) {}
  static H2Error io(const IoError& e) { return io(e.kind(), e.to_string()); }
  static H2Error io(IoErrorKind io_kind, std::string text) {
    H2Error e(Kind::Io, std::move(text));
    e.io_kind_ = io_kind;
    return e;
  }

  Kind kind() const { return kind_; }
  // What went wrong below, for Io.
  IoErrorKind io_kind() const { return io_kind_; }
  // The HTTP/2 error code of Protocol, GoAway and Reset.
  std::uint32_t code() const { return code_; }
  const std::string& to_string() const { return text_; }

 private:
  Kind kind_;
  IoErrorKind io_kind_ = IoErrorKind::Other;
  std::uint32_t code_;
  std::string text_;
};

template <class T>
using H2Result = Result<T, H2Error>;

using H2Headers = std::vector<std::pair<std::string, std::string>>;

struct H2Request {
  std::string method = "POST";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  H2Headers headers;  // lower-case names, sent in this order
};

// Why the request cannot be sent as it is; none when it can.
std::optional<std::string> h2_request_problem(const H2Request& request);

struct H2ClientSettings {
  std::uint32_t initial_stream_window = 2 * 1024 * 1024;
  std::uint32_t connection_window = 5 * 1024 * 1024;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 16384;
  std::size_t max_send_buffer = 1024 * 1024;  // queued request bytes per stream
};

namespace detail {
class H2Conn;
struct H2StreamState;

// One counted reference to a stream, either its receiving or its sending side.
class H2StreamRef {
 public:
  enum class Side : std::uint8_t { Recv, Send };
  H2StreamRef() = default;
  H2StreamRef(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> state, Side side);
  H2StreamRef(H2StreamRef&&) noexcept;
  H2StreamRef& operator=(H2StreamRef&&) noexcept;
  ~H2StreamRef();

  explicit operator bool() const { return state_ != nullptr; }
  H2Conn& conn() const { return *conn_; }
  const std::shared_ptr<H2Conn>& conn_ptr() const { return conn_; }
  const std::shared_ptr<H2StreamState>& state() const { return state_; }

 private:
  void release();
  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<H2StreamState> state_;
  Side side_ = Side::Recv;
};
}  // namespace detail

// The response body of one stream.
class H2RecvStream {
 public:
  H2RecvStream() = default;
  explicit H2RecvStream(detail::H2StreamRef ref) : ref_(std::move(ref)) {}

  // The next DATA received (the payload of one or more frames); none once
  // the body has ended. Each chunk's length must be given back with
  // release_capacity() for the peer to send more.
  boost::asio::awaitable<H2Result<std::optional<Bytes>>> data();
  // Returns n received bytes to the stream and connection windows.
  void release_capacity(std::size_t n);
  // Waits for the end of the body and gives the trailers (empty when none).
  boost::asio::awaitable<H2Result<H2Headers>> trailers();

 private:
  detail::H2StreamRef ref_;
};

struct H2Response {
  std::uint16_t status = 0;
  H2Headers headers;
  H2RecvStream body;
};

// The response head of one request, awaited once. A cancelled wait leaves
// it pending.
class H2ResponseFuture {
 public:
  H2ResponseFuture() = default;
  explicit H2ResponseFuture(detail::H2StreamRef ref) : ref_(std::move(ref)) {}

  boost::asio::awaitable<H2Result<H2Response>> get();
  bool valid() const { return static_cast<bool>(ref_); }

 private:
  detail::H2StreamRef ref_;
};

// The request body of one stream.
class H2SendStream {
 public:
  H2SendStream() = default;
  explicit H2SendStream(detail::H2StreamRef ref) : ref_(std::move(ref)) {}

  // Queues data as DATA payload (end_stream ends the body after it). Waits
  // while the stream's send buffer is full; does not wait for the peer's
  // windows otherwise.
  boost::asio::awaitable<H2Result<void>> send_data(Bytes data, bool end_stream);
  // Ends the body with a trailers block.
  boost::asio::awaitable<H2Result<void>> send_trailers(H2Headers trailers);
  // Completes once every byte queued before it went out in DATA frames and
  // the transport's flush completed.
  boost::asio::awaitable<H2Result<void>> flush();
  // Sends every chunk of the channel until it is closed and drained, then
  // ends the body.
  boost::asio::awaitable<H2Result<void>> send_body(Channel<Bytes>& chunks);

 private:
  detail::H2StreamRef ref_;
};

struct H2Stream {
  H2ResponseFuture response;
  H2SendStream send;
};

struct H2MappedMemory;

// Opens streams on the connection. Copies share the connection.
class H2SendRequest {
 public:
  H2SendRequest() = default;
  explicit H2SendRequest(std::shared_ptr<detail::H2Conn> conn);
  H2SendRequest(const H2SendRequest& other);
  H2SendRequest& operator=(const H2SendRequest& other);
  H2SendRequest(H2SendRequest&& other) noexcept;
  H2SendRequest& operator=(H2SendRequest&& other) noexcept;
  ~H2SendRequest();

  // Sends the request head; end_of_stream sends it without a body.
  boost::asio::awaitable<H2Result<H2Stream>> send_request(H2Request request, bool end_of_stream);
  // False once the connection has ended or a GOAWAY went either way: no new stream can open.
  bool can_open_streams() const;

 private:
  // Reads the session's memory (transport/h2_client_test_access.h).
  friend boost::asio::awaitable<H2MappedMemory> h2_mapped_memory(const H2SendRequest& sender);
  void release();
  std::shared_ptr<detail::H2Conn> conn_;
};

class H2ConnectionTask;

// The connection half: run() drives it until it ends. A clean end (GOAWAY
// without error, or every handle dropped) gives success.
class H2Connection {
 public:
  H2Connection() = default;
  explicit H2Connection(std::shared_ptr<detail::H2Conn> conn) : conn_(std::move(conn)) {}

  boost::asio::awaitable<H2Result<void>> run();

 private:
  friend class H2ConnectionTask;
  friend H2ConnectionTask spawn_h2_connection_task(H2Connection);
  friend void spawn_h2_carrier_task(H2Connection);
  std::shared_ptr<detail::H2Conn> conn_;
};

// A connection driven by a spawned task that its owner can stop: stop()
// ends the connection at once (open streams fail, the transport is closed).
class H2ConnectionTask {
 public:
  H2ConnectionTask() = default;
  explicit H2ConnectionTask(std::shared_ptr<detail::H2Conn> conn) : conn_(std::move(conn)) {}
  void stop();

 private:
  std::shared_ptr<detail::H2Conn> conn_;
};

struct H2Handshake {
  H2SendRequest sender;
  H2Connection connection;
};

// Writes the connection preface and our SETTINGS over io.
boost::asio::awaitable<H2Result<H2Handshake>> h2_client_handshake(net::ProxyStreamPtr io,
                                                                  H2ClientSettings settings = {});

// Runs the connection on its own strand until it ends; a failure is logged at debug.
void spawn_h2_carrier_task(H2Connection connection);
// The same, keeping a handle that can stop it.
H2ConnectionTask spawn_h2_connection_task(H2Connection connection);

}  // namespace quorb::transport
