/*
 * Presents one HTTP/2 request stream as a byte stream with read, write, flush and shutdown,
 * optionally carrying gRPC messages. wait_readable first takes the response head, which must be
 * 2xx, then moves one DATA chunk per call into pending_ (plain) or raw_ (gRPC) and releases its
 * window. try_read hands out pending_, and in gRPC mode refills it by unpacking one complete
 * message from raw_. Writes send each slice as DATA, wrapped as one gRPC message in that mode.
 */
#include "transport/h2_transport_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "transport/grpc_codec.h"
#include "transport/http_status.h"

namespace quorb::transport {
namespace asio = boost::asio;

namespace {
// A larger slice is written in parts: a message length is 32 bits.
constexpr std::size_t kMaxWrite = 0xffffffffu - 16;

// A failure of the connection below keeps its kind (a reset, an end inside
// a frame), so that a cut stream never reads as a clean end.
IoErrorKind io_kind(const H2Error& e) { return e.kind() == H2Error::Kind::Io ? e.io_kind() : IoErrorKind::Other; }
}  // namespace

H2TransportStream::H2TransportStream(H2ResponseFuture response, H2SendStream send, bool grpc)
    : response_(std::move(response)), send_(std::move(send)), grpc_(grpc) {}

// Loops because a wait can return ready without yielding bytes, such as a chunk that only
// part-fills a gRPC message.
asio::awaitable<IoResult<std::size_t>> H2TransportStream::read(MutableByteView buf) {
  for (;;) {
    auto n = try_read(buf);
    if (!net::would_block(n)) co_return n;
    if (auto w = co_await wait_readable(); !w) co_return std::unexpected(w.error());
  }
}

IoResult<std::size_t> H2TransportStream::try_read(MutableByteView buf) {
  for (;;) {
    // Decoded bytes are handed out first; pending_ is freed once drained.
    if (pending_offset_ < pending_.size()) {
      std::size_t n = std::min(buf.size(), pending_.size() - pending_offset_);
      std::memcpy(buf.data(), pending_.data() + pending_offset_, n);
      pending_offset_ += n;
      if (pending_offset_ == pending_.size()) {
        pending_ = Bytes();
        pending_offset_ = 0;
      }
      return n;
    }
    if (buf.empty()) return 0;

    if (grpc_) {
      // total counts the 5-byte gRPC prefix, as the payload figure total - 5 shows; an oversized
      // message is refused before it is fully buffered.
      if (auto total = grpc_message_length(raw_)) {
        if (*total - 5 > kMaxGrpcMessage)
          return io_fail(IoErrorKind::InvalidData, fmt::format("grpc message too large: {} payload bytes (limit {})",
                                                               *total - 5, kMaxGrpcMessage));
        if (raw_.size() >= *total) {
          Bytes out;
          // The message is removed from raw_ whether or not it unpacks.
          auto unpacked = grpc_unpack_hunk_message(ByteView(raw_).first(*total), out);
          raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(*total));
          if (!unpacked) return io_fail(IoErrorKind::InvalidData, unpacked.error());
          pending_ = std::move(out);
          continue;
        }
      }
    }
    if (read_ended_) {
      raw_ = Bytes();  // an unfinished message is dropped
      return 0;
    }
    return io_fail(IoErrorKind::WouldBlock);
  }
}

// The response head, in a coroutine of its own: its frame is gone by the
// time the stream waits for data.
asio::awaitable<IoResult<void>> H2TransportStream::take_response() {
  if (response_taken_) co_return io_fail(IoErrorKind::UnexpectedEof, "HTTP/2 carrier response stream is unavailable");
  auto response = co_await response_.get();
  if (!response)
    co_return io_fail(io_kind(response.error()),
                      fmt::format("h2 response wait failed: {}", response.error().to_string()));
  // Any status outside 200–299 fails the stream with the status text.
  if (response->status < 200 || response->status > 299)
    co_return io_fail(IoErrorKind::Other,
                      fmt::format("h2 carrier rejected request with status {}", http_status_text(response->status)));
  response_taken_ = true;
  body_ = std::move(response->body);
  co_return IoResult<void>{};
}

// The response head, then one DATA chunk per wait: what the connection
// already received moves into this stream.
asio::awaitable<IoResult<void>> H2TransportStream::wait_readable() {
  // Returns at once when try_read can make progress: decoded bytes, end of body, or a complete or
  // oversized gRPC message already buffered.
  if (pending_offset_ < pending_.size() || read_ended_) co_return IoResult<void>{};
  if (grpc_) {
    if (auto total = grpc_message_length(raw_); total && (*total - 5 > kMaxGrpcMessage || raw_.size() >= *total))
      co_return IoResult<void>{};
  }
  if (!body_) {
    auto taken = co_await take_response();
    if (!taken) co_return taken;
  }

  auto chunk = co_await body_->data();
  if (!chunk) co_return io_fail(io_kind(chunk.error()), chunk.error().to_string());
  if (!*chunk) {
    read_ended_ = true;
    co_return IoResult<void>{};
  }
  // Window is returned as soon as the chunk is taken into this stream.
  body_->release_capacity((*chunk)->size());
  if (grpc_)
    raw_.insert(raw_.end(), (*chunk)->begin(), (*chunk)->end());
  else
    pending_ = std::move(**chunk);
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> H2TransportStream::write(ByteView data) {
  if (write_closed_) co_return io_fail(IoErrorKind::BrokenPipe, "HTTP/2 stream write side is closed");
  if (data.empty()) co_return 0;
  // Example: a 5 GiB slice sends 4294967279 bytes and returns that count; the caller writes the
  // rest.
  data = data.first(std::min(data.size(), kMaxWrite));
  Bytes payload = grpc_ ? grpc_hunk_message(data) : Bytes(data.begin(), data.end());
  auto sent = co_await send_.send_data(std::move(payload), false);
  if (!sent) co_return io_fail(IoErrorKind::BrokenPipe, sent.error().to_string());
  co_return data.size();
}

asio::awaitable<IoResult<void>> H2TransportStream::flush() {
  auto flushed = co_await send_.flush();
  if (!flushed) co_return io_fail(IoErrorKind::BrokenPipe, flushed.error().to_string());
  co_return IoResult<void>{};
}

// A second call does nothing; gRPC mode ends the stream with grpc-status 0 trailers, plain mode
// with an empty DATA frame carrying END_STREAM.
asio::awaitable<IoResult<void>> H2TransportStream::shutdown() {
  if (write_closed_) co_return IoResult<void>{};
  write_closed_ = true;
  H2Result<void> sent;
  if (grpc_) {
    H2Headers trailers;
    trailers.emplace_back("grpc-status", "0");
    sent = co_await send_.send_trailers(std::move(trailers));
  } else {
    sent = co_await send_.send_data(Bytes(), true);
  }
  if (!sent) co_return io_fail(IoErrorKind::BrokenPipe, sent.error().to_string());
  co_return IoResult<void>{};
}

// gRPC requests add content-type application/grpc and te: trailers.
H2Request h2_transport_request(const std::string& authority, const std::string& path, bool grpc) {
  H2Request request;
  request.method = "POST";
  request.scheme = "https";
  request.authority = authority;
  request.path = path;
  if (grpc) {
    request.headers.emplace_back("content-type", "application/grpc");
    request.headers.emplace_back("te", "trailers");
  }
  return request;
}

asio::awaitable<net::ConnectorResult<net::ProxyStreamPtr>> open_h2_transport_stream(H2SendRequest& sender,
                                                                                    const std::string& authority,
                                                                                    const std::string& path,
                                                                                    bool grpc) {
  H2Request request = h2_transport_request(authority, path, grpc);
  // Request problems are reported as config errors, failures of the send itself as handshake
  // errors.
  if (auto problem = h2_request_problem(request))
    co_return std::unexpected(net::ConnectorError::config(fmt::format("h2 request build failed: {}", *problem)));
  // false leaves the request body open for writes.
  auto stream = co_await sender.send_request(std::move(request), false);
  if (!stream)
    co_return std::unexpected(
        net::ConnectorError::handshake(fmt::format("h2 request send failed: {}", stream.error().to_string())));
  co_return std::make_unique<H2TransportStream>(std::move(stream->response), std::move(stream->send), grpc);
}

}  // namespace quorb::transport
