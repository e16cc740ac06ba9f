#include "transport/websocket.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_mutex.h"
#include "base/pipe.h"
#include "base/wait_list.h"
#include "crypto/secure.h"
#include "net/pipe_stream.h"
#include "net/read_ahead.h"

namespace quorb::transport {
namespace asio = boost::asio;

namespace {

// Payload the reader pump decoded, handed to the caller where it lies in the
// pump's read-ahead buffer: the pump reads on only once the caller took all
// of it, so a read returns every whole frame of a lower read at once.
struct WsReceived {
  std::mutex mutex;
  std::vector<ByteView> spans;   // payload in order; spans[next..] not yet read
  std::size_t next = 0;
  std::size_t offset = 0;        // bytes of spans[next] already read
  bool ended = false;            // the pump stopped: end of stream after the spans
  std::optional<IoError> error;  // read in place of end of stream
  WaitList readers{mutex};       // the caller, for payload or the end
  WaitList pump{mutex};          // the pump, for the spans to be read

  bool drained_locked() const { return next == spans.size(); }
  bool readable_locked() const { return !drained_locked() || ended; }

  IoResult<std::size_t> try_read(MutableByteView buf) {
    if (buf.empty()) return 0;
    std::lock_guard lock(mutex);
    std::size_t done = 0;
    while (done < buf.size() && !drained_locked()) {
      const ByteView rest = spans[next].subspan(offset);
      const std::size_t n = std::min(rest.size(), buf.size() - done);
      std::memcpy(buf.data() + done, rest.data(), n);
      done += n;
      offset += n;
      if (offset == spans[next].size()) {
        ++next;
        offset = 0;
      }
    }
    if (done > 0) {
      if (drained_locked()) pump.notify_all_locked();
      return done;
    }
    if (!ended) return io_fail(IoErrorKind::WouldBlock);
    if (error) return std::unexpected(*error);
    return 0;
  }
};

// What the two pumps share. The connection and the pump end of the pipe go
// away when both pumps have stopped.
struct WsShared {
  WsShared(PipeEnd e, net::ProxyStreamPtr s) : end(std::move(e)), io(std::move(s)) {}
  PipeEnd end;  // the caller's writes
  net::ProxyStreamPtr io;
  WsReceived received;
  AsyncMutex send_lock;  // one frame at a time on the lower stream
  bool closing = false;  // our Close went out: nothing more is sent
  asio::cancellation_signal stop_reader, stop_writer;

  // Caller bytes that went out in frames, flushed below; a caller's flush
  // waits for them. Touched from both sides, under sent_mutex.
  std::mutex sent_mutex;
  std::uint64_t sent = 0;
  std::optional<IoError> send_failed;
  WaitList sent_wait{sent_mutex};

  void count_sent(std::size_t n) {
    std::lock_guard lock(sent_mutex);
    sent += n;
    sent_wait.notify_all_locked();
  }
  void fail_sending(IoError error) {
    std::lock_guard lock(sent_mutex);
    if (!send_failed) send_failed = std::move(error);
    sent_wait.notify_all_locked();
  }
};

// The caller's end. Dropping it stops both pumps at once, so the connection
// closes even when the server is silent (a shutdown only ends our sending).
class WsCallerStream final : public net::ProxyStream {
 public:
  WsCallerStream(PipeEnd end, std::shared_ptr<WsShared> shared, asio::strand<asio::any_io_executor> strand)
      : pipe_(std::move(end)), shared_(std::move(shared)), strand_(std::move(strand)) {}
  ~WsCallerStream() override {
    asio::post(strand_, [s = std::move(shared_)] {
      s->stop_reader.emit(asio::cancellation_type::terminal);
      s->stop_writer.emit(asio::cancellation_type::terminal);
    });
  }

  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override {
    for (;;) {
      auto n = try_read(buf);
      if (!net::would_block(n)) co_return n;
      auto ready = co_await wait_readable();
      if (!ready) co_return std::unexpected(ready.error());
    }
  }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override {
    auto n = co_await pipe_.write(data);
    if (n) written_ += *n;
    co_return n;
  }
  // Completes once every byte written before it went out in a frame and the
  // connection's flush completed.
  asio::awaitable<IoResult<void>> flush() override {
    const std::uint64_t target = written_;
    WsShared& s = *shared_;
    for (;;) {
      {
        std::lock_guard lock(s.sent_mutex);
        if (s.sent >= target) co_return IoResult<void>{};
        if (s.send_failed) co_return std::unexpected(*s.send_failed);
      }
      if (!co_await s.sent_wait.wait([&] { return s.sent >= target || s.send_failed; }))
        co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
    }
  }
  asio::awaitable<IoResult<void>> shutdown() override { return pipe_.shutdown(); }
  asio::awaitable<IoResult<void>> wait_readable() override {
    WsReceived& r = shared_->received;
    if (!co_await r.readers.wait([&r] { return r.readable_locked(); }))
      co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
    co_return IoResult<void>{};
  }
  IoResult<std::size_t> try_read(MutableByteView buf) override { return shared_->received.try_read(buf); }

 private:
  net::PipeStream pipe_;
  std::uint64_t written_ = 0;  // bytes the pipe took
  std::shared_ptr<WsShared> shared_;
  asio::strand<asio::any_io_executor> strand_;
};

asio::awaitable<IoResult<void>> send_frame(WsShared& s, WsOpcode op, ByteView payload) {
  Bytes frame;
  frame.reserve(payload.size() + 14);
  std::array<std::uint8_t, 4> mask;
  crypto::random_bytes(mask);
  ws_encode_frame(frame, op, payload, mask);
  auto guard = co_await s.send_lock.lock();
  if (!guard) co_return io_fail(IoErrorKind::Interrupted, "operation aborted");
  if (s.closing) co_return io_fail(IoErrorKind::BrokenPipe, "websocket connection closed");
  auto written = co_await net::write_all(*s.io, frame);
  if (written) written = co_await s.io->flush();
  co_return written;
}

// Ends the caller's stream when the reader pump stops, also when its frame
// is destroyed with its context: no span into the pump's buffer outlives it.
struct WsReceiveEnd {
  WsReceived& r;
  std::optional<IoError> failure;
  ~WsReceiveEnd() {
    std::lock_guard lock(r.mutex);
    r.spans.clear();
    r.next = r.offset = 0;
    r.ended = true;
    r.error = std::move(failure);
    r.readers.notify_all_locked();
  }
};

// Decodes every whole frame of the read-ahead and hands the binary payload
// to the caller at once; Ping is answered, Close is answered and ends the
// pump. Control frames wait until the payload before them was read. The
// caller reads end of stream after the payload on a Close or an end of the
// connection between frames, and the error on a failure below, a protocol
// fault or an end inside a frame. The connection is read in large pieces
// into a buffer that exists only while bytes wait in it; a quiet connection
// is waited on without one.
asio::awaitable<void> ws_reader_pump(std::shared_ptr<WsShared> s, Bytes leftover) {
  using Kind = WsFrameDecoder::Event::Kind;
  WsFrameDecoder decoder;
  net::ReadAhead in;
  in.prepend(leftover);
  Bytes().swap(leftover);
  std::vector<ByteView> batch;
  WsReceived& r = s->received;
  WsReceiveEnd end{r, std::nullopt};
  for (;;) {
    std::size_t used = 0;
    std::optional<WsFrameDecoder::Event> control;
    std::size_t control_size = 0;
    for (;;) {
      auto step = decoder.next(in.data().subspan(used));
      if (!step) {
        end.failure = IoError(IoErrorKind::InvalidData, step.error());
        break;
      }
      if (step->consumed == 0 && !step->event) break;
      if (step->event && step->event->kind != Kind::Data) {
        control = step->event;
        control_size = step->consumed;
        break;
      }
      if (step->event && !step->event->payload.empty()) batch.push_back(step->event->payload);
      used += step->consumed;
    }
    if (!batch.empty()) {
      {
        std::lock_guard lock(r.mutex);
        r.spans.swap(batch);
        r.next = r.offset = 0;
        r.readers.notify_all_locked();
      }
      const bool taken = co_await r.pump.wait([&r] { return r.drained_locked(); });
      if (!taken) co_return;
      std::lock_guard lock(r.mutex);
      r.spans.swap(batch);
      r.spans.clear();
      r.next = 0;
      batch.clear();
    }
    if (end.failure) co_return;
    if (control) {
      // Its payload points into the buffer: it is consumed once handled.
      if (control->kind == Kind::Ping) {
        auto sent = co_await send_frame(*s, WsOpcode::Pong, control->payload);
        if (!sent) {
          end.failure = sent.error();
          co_return;
        }
      } else if (control->kind == Kind::Close) {
        co_await send_frame(*s, WsOpcode::Close,
                            control->payload.first(std::min<std::size_t>(control->payload.size(), 2)));
        s->closing = true;
        s->fail_sending(IoError(IoErrorKind::BrokenPipe, "websocket connection closed"));
        co_return;
      }
      in.consume(used + control_size);
      continue;
    }
    in.consume(used);
    IoResult<std::size_t> n;
    if (in.empty()) {
      std::vector<ByteView>().swap(batch);  // a quiet connection holds no list
      auto ready = co_await s->io->wait_readable();
      if (!ready) {
        end.failure = ready.error();
        co_return;
      }
      n = in.try_fill(*s->io);
      if (net::would_block(n)) continue;
    } else {
      n = in.try_fill(*s->io);
      if (net::would_block(n)) n = co_await in.fill(*s->io);
    }
    if (!n) {
      end.failure = n.error();
      co_return;
    }
    if (*n == 0) {
      if (!in.empty() || decoder.mid_unit())
        end.failure = IoError(IoErrorKind::UnexpectedEof, "websocket connection ended inside a frame");
      co_return;
    }
  }
}

// Each read from the pipe (at most the pipe's capacity) leaves as one binary
// message. The buffer exists only while the pipe holds bytes. A failed send
// also stops the reader: the connection is gone.
asio::awaitable<void> ws_writer_pump(std::shared_ptr<WsShared> s, std::size_t max_chunk) {
  for (;;) {
    if (auto ready = co_await s->end.wait_readable(); !ready) break;
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(max_chunk);
    for (;;) {
      auto n = s->end.try_read(MutableByteView(buf.get(), max_chunk));
      if (net::would_block(n)) break;
      if (!n || *n == 0) co_return;
      auto sent = co_await send_frame(*s, WsOpcode::Binary, ByteView(buf.get(), *n));
      if (!sent) {
        s->fail_sending(sent.error());
        s->stop_reader.emit(asio::cancellation_type::terminal);
        co_return;
      }
      s->count_sent(*n);
    }
  }
}

std::string handshake_failed(std::string_view reason) { return fmt::format("websocket handshake failed: {}", reason); }

}  // namespace

asio::awaitable<Result<net::ProxyStreamPtr, std::string>> websocket_connect(net::ProxyStreamPtr stream,
                                                                            std::string host, std::uint16_t port,
                                                                            bool tls, WsClientConfig config) {
  auto key = crypto::random_array<16>();
  auto opening = ws_build_opening(host, port, tls, config.path, config.headers, key);
  if (!opening) co_return fail(opening.error());

  auto written = co_await net::write_all(*stream, as_bytes(opening->request));
  if (written) written = co_await stream->flush();
  if (!written) co_return fail(handshake_failed(written.error().to_string()));

  Bytes reply;
  Bytes chunk(4096);
  std::size_t head_len = 0;
  for (;;) {
    if (auto checked = ws_check_response(reply, opening->key)) {
      if (!*checked) co_return fail(handshake_failed(checked->error()));
      head_len = **checked;
      break;
    }
    auto n = co_await stream->read(chunk);
    if (!n) co_return fail(handshake_failed(n.error().to_string()));
    if (*n == 0) co_return fail(handshake_failed("connection closed before the server's reply"));
    reply.insert(reply.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  Bytes leftover(reply.begin() + static_cast<std::ptrdiff_t>(head_len), reply.end());

  auto [caller_end, pump_end] = make_duplex_pipe(config.pipe_capacity);
  auto shared = std::make_shared<WsShared>(std::move(pump_end), std::move(stream));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::co_spawn(strand, ws_reader_pump(shared, std::move(leftover)),
                 asio::bind_cancellation_slot(shared->stop_reader.slot(), asio::detached));
  asio::co_spawn(strand, ws_writer_pump(shared, config.max_chunk),
                 asio::bind_cancellation_slot(shared->stop_writer.slot(), asio::detached));
  co_return std::make_unique<WsCallerStream>(std::move(caller_end), std::move(shared), strand);
}

}  // namespace quorb::transport
