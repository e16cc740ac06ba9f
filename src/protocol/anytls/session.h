#pragma once
// AnyTlsClientSession: one TLS connection to an AnyTLS server carrying many
// streams. Creation authenticates and announces the settings; a reader task
// hands each stream its data and a writer task sends queued frames, both on
// the runtime that ran the creation.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "net/connector_error.h"
#include "net/proxy_stream.h"
#include "protocol/anytls/frame.h"
#include "protocol/anytls/inbox.h"
#include "protocol/anytls/padding.h"

namespace quorb::protocol::anytls {

class AnyTlsStream;

namespace detail {

inline constexpr std::size_t kWriterQueueFrames = 128;
// Payload buffers kept for reuse by one session, and the smallest one kept.
inline constexpr std::size_t kSpareBuffers = 8;
inline constexpr std::size_t kReusedBufferMin = 4096;

// Frames queue already encoded (7 + n bytes each).
using FrameChannel = Channel<Bytes>;

// The sending side of the writer queue: the queue closes when the last
// holder (the session or one of its streams) lets go.
struct FrameSender {
  explicit FrameSender(std::shared_ptr<FrameChannel> c) : channel(std::move(c)) {}
  ~FrameSender() { channel->close(); }
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  std::shared_ptr<FrameChannel> channel;
};

// What the session shares with its streams and tasks.
class SessionState {
 public:
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Sets closed (once; the first reason stays), closes every stream's inbox
  // and the writer queue.
  void close(std::string reason);
  std::string reason() const;

  // Registers a stream's inbox; when the session is already closed the
  // inbox is closed at once.
  void insert(std::uint32_t id, std::shared_ptr<Inbox> inbox);
  std::shared_ptr<Inbox> find(std::uint32_t id) const;
  std::shared_ptr<Inbox> remove(std::uint32_t id);

  // Payload buffers the streams have read out, for the reader to fill
  // again: a fresh 64 KiB block per chunk costs page faults each time the
  // allocator hands the memory back to the system.
  Bytes take_buffer();
  void give_back(Bytes buffer);

  std::shared_ptr<FrameChannel> writer_queue;

 private:
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::string reason_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Inbox>> streams_;
  std::mutex spare_mutex_;
  std::vector<Bytes> spare_;
};

}  // namespace detail

struct AnyTlsSessionSettings {
  std::string server;
  std::uint16_t server_port = 0;
  std::string password;
  std::optional<std::string> sni;
  std::optional<std::string> padding_scheme;
  std::optional<std::string> ca_cert_path;
  bool allow_insecure = false;
};

class AnyTlsClientSession : public std::enable_shared_from_this<AnyTlsClientSession> {
 public:
  // Config errors: the scheme parser's text, "invalid anytls tls config: {}";
  // Handshake errors: "anytls tls connect failed: {}",
  // "anytls session init failed: {}". The reader and writer are spawned on
  // the executor this runs on.
  static boost::asio::awaitable<net::ConnectorResult<std::shared_ptr<AnyTlsClientSession>>> create(
      AnyTlsSessionSettings settings);

  // Queues a frame, waiting while the writer queue is full; broken pipe
  // "anytls writer closed" when the writer has gone.
  boost::asio::awaitable<IoResult<void>> send_frame(const AnyTlsFrame& frame) { return send_wire(encode_frame(frame)); }
  boost::asio::awaitable<IoResult<void>> send_wire(Bytes wire);

  // Opens a stream: Syn, then a Psh with the destination (or the UDP over TCP
  // request when udp_over_tcp).
  static boost::asio::awaitable<IoResult<std::unique_ptr<AnyTlsStream>>> open_stream(
      std::shared_ptr<AnyTlsClientSession> session, AnyTlsDestination destination, bool udp_over_tcp);

  bool closed() const { return state_->closed(); }
  const AnyTlsPaddingScheme& padding() const { return padding_; }
  const std::shared_ptr<detail::SessionState>& state() const { return state_; }

  AnyTlsClientSession(AnyTlsPaddingScheme padding, std::shared_ptr<detail::FrameChannel> queue);

 private:
  std::shared_ptr<detail::FrameSender> sender_;
  std::shared_ptr<detail::SessionState> state_;
  AnyTlsPaddingScheme padding_;
  std::atomic<std::uint32_t> next_stream_id_{1};
};

}  // namespace quorb::protocol::anytls
