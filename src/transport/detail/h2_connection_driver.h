#pragma once
// The connection behind the HTTP/2 client's handles: one nghttp2 session
// driven sans-I/O on the connection's strand, with a read loop and a write
// loop over the transport, and the state of every stream it carries.
#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transport/detail/h2_session_memory.h"
#include "transport/h2_client.h"

namespace quorb::transport::detail {

inline H2Error cancelled() { return H2Error(H2Error::Kind::User, "operation cancelled"); }

// Wakes every coroutine waiting on it. Used on the connection's strand only.
// A wait is a timer wait: a runtime that goes away destroys the waiting
// coroutines with it, so nothing is kept alive by a waiter left behind.
class StrandEvent {
 public:
  explicit StrandEvent(const boost::asio::any_io_executor& strand)
      : timer_(strand, boost::asio::steady_timer::time_point::max()) {}
  // True when notified; false when the wait itself was cancelled.
  boost::asio::awaitable<bool> wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }
  void notify_all() { timer_.cancel(); }
  // Parks a handler until the next notify_all (or the timer's cancellation).
  template <class Handler>
  void park(Handler&& handler) {
    timer_.async_wait(std::forward<Handler>(handler));
  }

 private:
  boost::asio::steady_timer timer_;
};

// Touched on the connection's strand only.
struct H2StreamState {
  explicit H2StreamState(const boost::asio::any_io_executor& strand) : events(strand) {}
  std::int32_t id = 0;
  // One event for both sides (a timer less per stream): every wait checks
  // its own condition again when woken.
  StrandEvent events;
  int recv_refs = 0;
  int send_refs = 0;

  // Response side.
  H2Headers block;  // header block being received
  std::size_t block_size = 0;
  int block_status = 0;
  bool head_ready = false;
  bool head_taken = false;
  std::uint16_t status = 0;
  H2Headers head;
  H2Headers trailers;
  // Lists, not deques: an empty deque still holds a 512-byte block, and
  // most streams sit idle with both queues empty.
  std::list<Bytes> chunks;
  std::size_t unreleased = 0;  // received bytes not yet given back to the windows
  bool recv_ended = false;
  bool recv_dropped = false;
  std::optional<H2Error> recv_error;

  // Request side.
  std::list<Bytes> out;
  std::size_t out_offset = 0;  // bytes of out.front() already framed
  std::size_t out_bytes = 0;
  std::uint64_t queued = 0;     // bytes ever queued
  std::uint64_t framed = 0;     // of those, taken into DATA frames
  std::uint64_t delivered = 0;  // of those, written and flushed below
  bool send_end = false;  // the body ends once out is drained
  std::optional<H2Headers> out_trailers;
  bool deferred = false;
  bool send_closed = false;  // END_STREAM went out, or the stream is gone
  std::optional<H2Error> send_error;

  bool closed = false;  // nghttp2 closed the stream
  bool reset_by_peer = false;
  std::optional<H2Error> local_error;  // why we reset it

  void wake_recv() { events.notify_all(); }
  void wake_send() { events.notify_all(); }
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(net::ProxyStreamPtr io, H2ClientSettings settings, const boost::asio::any_io_executor& ex)
      : strand_(boost::asio::make_strand(ex)), io_(std::move(io)), settings_(settings) {}
  ~H2Conn();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::atomic<std::size_t> senders_{0};
  // False once no new stream can open: ended, or GOAWAY received or sent.
  std::atomic<bool> accepts_streams_{true};

  // Everything below runs on the strand.

  // Creates the session and queues the preface's SETTINGS and window update.
  H2Result<void> init_session();
  boost::asio::awaitable<H2Result<void>> start();
  // Runs the read and write loops until the connection ends, then closes the transport.
  boost::asio::awaitable<H2Result<void>> drive();

  H2Result<std::shared_ptr<H2StreamState>> open(const H2Request& req, bool end_of_stream);
  // Queues a payload once the stream's send buffer has room.
  boost::asio::awaitable<H2Result<void>> queue_data(H2StreamState& s, Bytes& data, bool end_stream);
  H2Result<void> queue_trailers(H2StreamState& s, H2Headers trailers);
  // Waits until the bytes queued so far are delivered below.
  boost::asio::awaitable<H2Result<void>> wait_delivered(H2StreamState& s);
  void consume(H2StreamState& s, std::size_t n);
  void drop_ref(H2StreamState& s, H2StreamRef::Side side);
  void close_if_idle();

  H2MappedMemory mapped_memory() const { return memory_.mapped_memory(); }

  // Ends the connection at once; the driver closes the transport.
  void stop() { end_with(H2Error(H2Error::Kind::Closed, "connection stopped")); }

 private:
  H2Error connection_gone() const;
  void kick();
  void resume(H2StreamState& s);
  H2StreamState* find(std::int32_t id);
  // Ends the connection: every open stream fails with err (or "connection closed").
  void end_with(std::optional<H2Error> err);
  bool has_open_streams() const;
  boost::asio::awaitable<H2Result<void>> send_pending();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  // Window updates for data nobody will read, collected during mem_recv.
  void flush_consumed();

  static H2Conn& self(void* user) { return *static_cast<H2Conn*>(user); }
  static ssize_t read_body(nghttp2_session* ng, std::int32_t id, std::uint8_t*, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*);
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                       nghttp2_data_source* source, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);

  net::ProxyStreamPtr io_;
  H2ClientSettings settings_;
  SessionMemory memory_;  // outlives the session
  nghttp2_session* ng_ = nullptr;
  bool deleting_ = false;
  std::unordered_map<std::int32_t, std::shared_ptr<H2StreamState>> streams_;  // open in nghttp2
  std::size_t live_streams_ = 0;                                              // streams with a handle left
  bool running_ = false;
  bool ended_ = false;
  std::optional<H2Error> end_error_;
  std::optional<std::uint32_t> goaway_received_;
  std::optional<std::uint32_t> goaway_sent_;
  std::vector<std::pair<std::int32_t, std::size_t>> to_consume_;
  Bytes out_buf_;
  // Streams whose bytes are in out_buf_: delivered once it is written and flushed.
  std::vector<std::shared_ptr<H2StreamState>> batch_streams_;
  bool want_write_ = false;
  bool framed_since_drop_ = false;  // frames went through nghttp2's buffer since its pages were dropped
  bool reading_ = false;              // the read loop's task has not ended
  boost::asio::cancellation_signal read_cancel_;
  StrandEvent driver_wait_{strand_};
};

}  // namespace quorb::transport::detail
