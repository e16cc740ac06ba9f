#include "transport/h2_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/log.h"
#include "base/parked_handler.h"
#include "transport/detail/h2_connection_driver.h"
#include "transport/h2_client_test_access.h"

namespace quorb::transport {
namespace asio = boost::asio;

namespace detail {

H2StreamRef::H2StreamRef(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> state, Side side)
    : conn_(std::move(conn)), state_(std::move(state)), side_(side) {}

H2StreamRef::H2StreamRef(H2StreamRef&& o) noexcept
    : conn_(std::move(o.conn_)), state_(std::move(o.state_)), side_(o.side_) {}

H2StreamRef& H2StreamRef::operator=(H2StreamRef&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
    side_ = o.side_;
  }
  return *this;
}

H2StreamRef::~H2StreamRef() { release(); }

void H2StreamRef::release() {
  if (!state_) return;
  auto strand = conn_->strand_;
  asio::post(strand,
             [conn = std::move(conn_), state = std::move(state_), side = side_] { conn->drop_ref(*state, side); });
}

}  // namespace detail

// The operations handles run on the connection's strand. They are plain
// coroutines with by-value parameters: g++ 12 mishandles the captures of
// lambda coroutines (moved-from or destroyed twice).
namespace detail {

using Head = std::pair<std::uint16_t, H2Headers>;

// What a receive wait gives once it can: none while it must wait on.
std::optional<H2Result<std::optional<Bytes>>> take_chunk(H2StreamState& s) {
  if (!s.chunks.empty()) {
    Bytes chunk = std::move(s.chunks.front());
    s.chunks.pop_front();
    return H2Result<std::optional<Bytes>>(std::optional<Bytes>(std::move(chunk)));
  }
  if (s.recv_ended) return H2Result<std::optional<Bytes>>(std::optional<Bytes>());
  if (s.recv_error) return H2Result<std::optional<Bytes>>(std::unexpected(*s.recv_error));
  return std::nullopt;
}

std::optional<H2Result<H2Headers>> take_trailers(H2StreamState& s) {
  if (s.recv_ended) return H2Result<H2Headers>(std::move(s.trailers));
  if (s.recv_error) return H2Result<H2Headers>(std::unexpected(*s.recv_error));
  return std::nullopt;
}

std::optional<H2Result<Head>> take_head(H2StreamState& s) {
  if (s.head_ready) {
    s.head_taken = true;
    return H2Result<Head>(Head{s.status, std::move(s.head)});
  }
  if (s.recv_error) return H2Result<Head>(std::unexpected(*s.recv_error));
  return std::nullopt;
}

// The context the connection's strand runs on.
const asio::execution_context& strand_context(const H2Conn& conn) {
  return asio::query(conn.strand_, asio::execution::context);
}

// A wait on a stream's receive side that parks on the stream's timer, with
// no coroutine on the strand: the check runs on the strand at the start and
// after every wake, and its result goes to the caller's executor. The
// caller's handler is held apart (ParkedHandler): a caller whose context
// shuts down first goes with it, and the wait then ends at its next wake
// without taking anything. The caller's cancellation ends the wait with
// "operation cancelled".
template <class R, class Handler>
class RecvWait {
 public:
  using Check = std::optional<R> (*)(H2StreamState&);
  using Caller = ParkedHandler<Handler, R>;
  using executor_type = asio::strand<asio::any_io_executor>;

  RecvWait(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s, Check check, Handler handler)
      : conn_(std::move(conn)), s_(std::move(s)), check_(check), caller_(std::move(handler), strand_context(*conn_)) {}

  executor_type get_executor() const noexcept { return conn_->strand_; }

  // Called with the handler's cancellation slot, taken before the handler moved in.
  void start(asio::cancellation_slot slot) {
    if (slot.is_connected()) {
      // On the strand, so that a chunk is never taken for a wait that was cancelled.
      slot.assign([conn = conn_, s = s_, caller = caller_.state()](asio::cancellation_type) {
        asio::dispatch(conn->strand_, [s, caller] {
          if (auto c = caller.lock()) c->complete(false, R(std::unexpected(cancelled())));
          s->wake_recv();
        });
      });
    }
    auto strand = conn_->strand_;
    asio::dispatch(strand, std::move(*this));
  }

  // On the strand: at the start, and when the timer wakes it.
  void operator()(boost::system::error_code = {}) {
    if (!caller_.parked()) return;
    if (auto r = check_(*s_)) return caller_.complete(std::move(*r));
    auto* s = s_.get();
    s->events.park(std::move(*this));
  }

 private:
  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<H2StreamState> s_;
  Check check_;
  Caller caller_;
};

template <class R, class Token>
auto async_recv_wait(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s,
                     std::optional<R> (*check)(H2StreamState&), Token&& token) {
  return asio::async_initiate<Token, void(R)>(
      [](auto handler, std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s,
         std::optional<R> (*check)(H2StreamState&)) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        RecvWait<R, std::decay_t<decltype(handler)>>(std::move(conn), std::move(s), check, std::move(handler))
            .start(slot);
      },
      token, std::move(conn), std::move(s), check);
}

asio::awaitable<H2Result<void>> send_chunk(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s, Bytes data,
                                           bool end_stream) {
  co_return co_await conn->queue_data(*s, data, end_stream);
}

asio::awaitable<H2Result<void>> flush_stream(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s) {
  co_return co_await conn->wait_delivered(*s);
}

asio::awaitable<H2Result<void>> send_trailer_block(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2StreamState> s,
                                                   H2Headers trailers) {
  co_return conn->queue_trailers(*s, std::move(trailers));
}

asio::awaitable<H2Result<std::shared_ptr<H2StreamState>>> open_stream(std::shared_ptr<H2Conn> conn, H2Request request,
                                                                      bool end_of_stream) {
  co_return conn->open(request, end_of_stream);
}

asio::awaitable<H2MappedMemory> read_mapped_memory(std::shared_ptr<H2Conn> conn) {
  co_return conn->mapped_memory();
}

asio::awaitable<H2Result<void>> drive_connection(std::shared_ptr<H2Conn> conn) { co_return co_await conn->drive(); }

asio::awaitable<H2Result<void>> start_connection(std::shared_ptr<H2Conn> conn) { co_return co_await conn->start(); }

// The caller's cancellation of an operation on the strand. Asio's own
// forwarding through co_spawn dispatches to the strand with a pointer into
// the caller's handler, which a completion may free first; here the signal
// is shared and fires on the strand only while the operation runs.
struct StrandCancel {
  asio::cancellation_signal signal;  // strand only
  bool done = false;                 // strand only
};

template <class T>
asio::awaitable<T> run_then_mark(asio::awaitable<T> op, std::shared_ptr<StrandCancel> cancel) {
  std::exception_ptr error;
  std::optional<T> out;
  try {
    out.emplace(co_await std::move(op));
  } catch (...) {
    error = std::current_exception();
  }
  cancel->done = true;
  if (error) std::rethrow_exception(error);
  co_return std::move(*out);
}

// The completion of an operation on the strand: the caller's handler, held
// apart from the operation's frame (ParkedHandler) as a receive wait's is, and
// the signal the operation's cancellation slot lives in, kept for as long as
// the spawned operation may touch that slot.
template <class Caller>
struct StrandCompletion {
  Caller caller;
  std::shared_ptr<StrandCancel> cancel;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return cancel->signal.slot(); }

  // co_spawn posts between an operation that never suspended and this, so
  // a caller that goes on at once with its next operation does not recurse.
  template <class T>
  void operator()(std::exception_ptr e, T value) {
    caller.dispatch(std::move(e), std::move(value));
  }
};

// Runs op on the connection's strand; the result comes back on the caller's executor.
template <class T, class Token>
auto async_on_strand(std::shared_ptr<H2Conn> conn, asio::awaitable<T> op, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr, T)>(
      [](auto handler, std::shared_ptr<H2Conn> conn, asio::awaitable<T> op) {
        auto cancel = std::make_shared<StrandCancel>();
        auto strand = conn->strand_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([cancel, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [cancel, type] {
              if (!cancel->done) cancel->signal.emit(type);
            });
          });
        }
        using Caller = ParkedHandler<std::decay_t<decltype(handler)>, std::exception_ptr, T>;
        StrandCompletion<Caller> completion{Caller(std::move(handler), strand_context(*conn)), cancel};
        asio::co_spawn(strand, run_then_mark(std::move(op), std::move(cancel)), std::move(completion));
      },
      token, std::move(conn), std::move(op));
}

template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<H2Conn> conn, asio::awaitable<T> op) {
  return async_on_strand(std::move(conn), std::move(op), asio::use_awaitable);
}

template <class T>
asio::awaitable<H2Result<T>> no_stream() {
  co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
}
}  // namespace detail

// Not a coroutine of its own: a body reader waits here for as long as the
// stream idles, and the wait holds no frame but its own.
asio::awaitable<H2Result<std::optional<Bytes>>> H2RecvStream::data() {
  if (!ref_) return detail::no_stream<std::optional<Bytes>>();
  return detail::async_recv_wait(ref_.conn_ptr(), ref_.state(), &detail::take_chunk, asio::use_awaitable);
}

void H2RecvStream::release_capacity(std::size_t n) {
  if (!ref_ || n == 0) return;
  asio::post(ref_.conn().strand_, [conn = ref_.conn_ptr(), s = ref_.state(), n] { conn->consume(*s, n); });
}

asio::awaitable<H2Result<H2Headers>> H2RecvStream::trailers() {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
  auto trailers = co_await detail::async_recv_wait(ref_.conn_ptr(), ref_.state(), &detail::take_trailers,
                                                   asio::use_awaitable);
  co_return trailers;
}

asio::awaitable<H2Result<H2Response>> H2ResponseFuture::get() {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "response already taken"));
  auto head = co_await detail::async_recv_wait(ref_.conn_ptr(), ref_.state(), &detail::take_head, asio::use_awaitable);
  if (!head) {
    if (head.error().kind() != H2Error::Kind::User) ref_ = {};
    co_return std::unexpected(head.error());
  }
  co_return H2Response{head->first, std::move(head->second), H2RecvStream(std::move(ref_))};
}

asio::awaitable<H2Result<void>> H2SendStream::send_data(Bytes data, bool end_stream) {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
  auto op = detail::send_chunk(ref_.conn_ptr(), ref_.state(), std::move(data), end_stream);
  co_return co_await detail::on_strand(ref_.conn_ptr(), std::move(op));
}

asio::awaitable<H2Result<void>> H2SendStream::send_trailers(H2Headers trailers) {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
  auto op = detail::send_trailer_block(ref_.conn_ptr(), ref_.state(), std::move(trailers));
  co_return co_await detail::on_strand(ref_.conn_ptr(), std::move(op));
}

asio::awaitable<H2Result<void>> H2SendStream::flush() {
  if (!ref_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no stream"));
  auto op = detail::flush_stream(ref_.conn_ptr(), ref_.state());
  co_return co_await detail::on_strand(ref_.conn_ptr(), std::move(op));
}

asio::awaitable<H2Result<void>> H2SendStream::send_body(Channel<Bytes>& chunks) {
  while (auto chunk = co_await chunks.receive()) {
    if (chunk->empty()) continue;
    auto sent = co_await send_data(std::move(*chunk), false);
    if (!sent) {
      chunks.close();
      co_return sent;
    }
  }
  co_return co_await send_data({}, true);
}

H2SendRequest::H2SendRequest(std::shared_ptr<detail::H2Conn> conn) : conn_(std::move(conn)) {
  if (conn_) ++conn_->senders_;
}
H2SendRequest::H2SendRequest(const H2SendRequest& o) : conn_(o.conn_) {
  if (conn_) ++conn_->senders_;
}
H2SendRequest& H2SendRequest::operator=(const H2SendRequest& o) {
  if (this != &o) {
    release();
    conn_ = o.conn_;
    if (conn_) ++conn_->senders_;
  }
  return *this;
}
H2SendRequest::H2SendRequest(H2SendRequest&& o) noexcept : conn_(std::move(o.conn_)) {}
H2SendRequest& H2SendRequest::operator=(H2SendRequest&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
  }
  return *this;
}
H2SendRequest::~H2SendRequest() { release(); }

void H2SendRequest::release() {
  if (!conn_) return;
  if (--conn_->senders_ == 0) asio::post(conn_->strand_, [conn = conn_] { conn->close_if_idle(); });
  conn_.reset();
}

asio::awaitable<H2Result<H2Stream>> H2SendRequest::send_request(H2Request request, bool end_of_stream) {
  if (!conn_) co_return std::unexpected(H2Error(H2Error::Kind::User, "no connection"));
  auto conn = conn_;
  auto op = detail::open_stream(conn, std::move(request), end_of_stream);
  auto opened = co_await detail::on_strand(conn, std::move(op));
  if (!opened) co_return std::unexpected(opened.error());
  using Side = detail::H2StreamRef::Side;
  co_return H2Stream{H2ResponseFuture(detail::H2StreamRef(conn, *opened, Side::Recv)),
                     H2SendStream(detail::H2StreamRef(conn, *opened, Side::Send))};
}

asio::awaitable<H2MappedMemory> h2_mapped_memory(const H2SendRequest& sender) {
  if (!sender.conn_) co_return H2MappedMemory{};
  auto conn = sender.conn_;
  auto op = detail::read_mapped_memory(conn);
  co_return co_await detail::on_strand(conn, std::move(op));
}

bool H2SendRequest::can_open_streams() const { return conn_ && conn_->accepts_streams_.load(); }

asio::awaitable<H2Result<void>> H2Connection::run() {
  auto conn = std::move(conn_);
  if (!conn) co_return std::unexpected(H2Error(H2Error::Kind::User, "no connection"));
  auto op = detail::drive_connection(conn);
  co_return co_await detail::on_strand(conn, std::move(op));
}

asio::awaitable<H2Result<H2Handshake>> h2_client_handshake(net::ProxyStreamPtr io, H2ClientSettings settings) {
  auto conn = std::make_shared<detail::H2Conn>(std::move(io), settings, co_await asio::this_coro::executor);
  auto op = detail::start_connection(conn);
  auto started = co_await detail::on_strand(conn, std::move(op));
  if (!started) co_return std::unexpected(started.error());
  co_return H2Handshake{H2SendRequest(conn), H2Connection(conn)};
}

namespace {
// Runs on the connection's strand itself: no task of its own waits for it
// there. The logger is taken when the task starts: a connection can end
// after the process has torn its logger registry down.
asio::awaitable<void> h2_carrier_task(std::shared_ptr<detail::H2Conn> conn, std::shared_ptr<spdlog::logger> log) {
  auto r = co_await conn->drive();
  if (!r) log->debug("h2 client carrier connection ended: {}", r.error().to_string());
}
}  // namespace

// The connection's strand runs on the executor its handshake ran on.
void spawn_h2_carrier_task(H2Connection connection) {
  auto conn = std::move(connection.conn_);
  if (!conn) return;
  auto strand = conn->strand_;
  asio::co_spawn(strand, h2_carrier_task(std::move(conn), proxy_stream_logger()), asio::detached);
}

H2ConnectionTask spawn_h2_connection_task(H2Connection connection) {
  H2ConnectionTask task(connection.conn_);
  spawn_h2_carrier_task(std::move(connection));
  return task;
}

void H2ConnectionTask::stop() {
  if (!conn_) return;
  auto strand = conn_->strand_;
  asio::post(strand, [conn = std::move(conn_)] { conn->stop(); });
}

}  // namespace quorb::transport
