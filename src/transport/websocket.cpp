#include "transport/websocket.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_mutex.h"
#include "base/pipe.h"
#include "crypto/secure.h"
#include "net/pipe_stream.h"
#include "net/read_ahead.h"

namespace quorb::transport {
namespace asio = boost::asio;

namespace {

// What the two pumps share. The connection and the pump end of the pipe go
// away when both pumps have stopped.
struct WsShared {
  WsShared(PipeEnd e, net::ProxyStreamPtr s) : end(std::move(e)), io(std::move(s)) {}
  PipeEnd end;
  net::ProxyStreamPtr io;
  AsyncMutex send_lock;  // one frame at a time on the lower stream
  bool closing = false;  // our Close went out: nothing more is sent
  asio::cancellation_signal stop_reader, stop_writer;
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

  asio::awaitable<IoResult<std::size_t>> read(MutableByteView buf) override { return pipe_.read(buf); }
  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override { return pipe_.write(data); }
  asio::awaitable<IoResult<void>> flush() override { return pipe_.flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return pipe_.shutdown(); }
  asio::awaitable<IoResult<void>> wait_readable() override { return pipe_.wait_readable(); }
  IoResult<std::size_t> try_read(MutableByteView buf) override { return pipe_.try_read(buf); }

 private:
  net::PipeStream pipe_;
  std::shared_ptr<WsShared> shared_;
  asio::strand<asio::any_io_executor> strand_;
};

asio::awaitable<bool> send_frame(WsShared& s, WsOpcode op, ByteView payload) {
  Bytes frame;
  frame.reserve(payload.size() + 14);
  std::array<std::uint8_t, 4> mask;
  crypto::random_bytes(mask);
  ws_encode_frame(frame, op, payload, mask);
  auto guard = co_await s.send_lock.lock();
  if (!guard || s.closing) co_return false;
  auto written = co_await net::write_all(*s.io, frame);
  if (written) written = co_await s.io->flush();
  co_return written.has_value();
}

// Received binary payload goes into the pipe; Ping is answered, Close is
// answered and ends the pump. Stopping shuts the pipe's write side, so the
// caller reads end of stream after the buffered bytes. The connection is read
// in large pieces into a buffer that exists only while bytes wait in it; a
// quiet connection is waited on without one.
asio::awaitable<void> ws_reader_pump(std::shared_ptr<WsShared> s, Bytes leftover) {
  WsFrameDecoder decoder;
  net::ReadAhead in;
  in.prepend(leftover);
  Bytes().swap(leftover);
  for (;;) {
    auto step = decoder.next(in.data());
    if (!step) break;
    if (step->consumed == 0 && !step->event) {
      if (in.empty()) {
        auto ready = co_await s->io->wait_readable();
        if (!ready) break;
        auto n = in.try_fill(*s->io);
        if (net::would_block(n)) continue;
        if (!n || *n == 0) break;
      } else {
        auto n = co_await in.fill(*s->io);
        if (!n || *n == 0) break;
      }
      continue;
    }
    if (!step->event) {
      in.consume(step->consumed);
      continue;
    }
    // The event's payload points into the buffer: it is consumed once handled.
    const auto ev = *step->event;
    using Kind = WsFrameDecoder::Event::Kind;
    if (ev.kind == Kind::Data) {
      auto written = co_await s->end.write_all(ev.payload);
      if (!written) break;
    } else if (ev.kind == Kind::Ping) {
      bool sent = co_await send_frame(*s, WsOpcode::Pong, ev.payload);
      if (!sent) break;
    } else if (ev.kind == Kind::Close) {
      co_await send_frame(*s, WsOpcode::Close, ev.payload.first(std::min<std::size_t>(ev.payload.size(), 2)));
      s->closing = true;
      break;
    }
    in.consume(step->consumed);
  }
  s->end.shutdown_write();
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
      bool sent = co_await send_frame(*s, WsOpcode::Binary, ByteView(buf.get(), *n));
      if (!sent) {
        s->stop_reader.emit(asio::cancellation_type::terminal);
        co_return;
      }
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
