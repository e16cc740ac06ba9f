/*
 * Runs one pooled Zephel session over a carrier and offers callers byte streams on it. A driver
 * coroutine on a strand runs four loops together (frame reading, commands, writing scheduled
 * bytes, idle ticking); when one returns, usually after end() records why, the others are
 * cancelled, and finish() informs the streams, drops queued commands and sends a best-effort
 * GoAway. Stream handles reach the driver only through the command channel (open, write, release)
 * and receive data on their inbound channel. A shared block counts bytes handed over but not yet
 * scheduled, so writers wait when the driver holds too much. drain() moves parked data into the
 * session scheduler as windows and buffer limits allow, and the pool hands out sessions that are
 * open and under their stream limits.
 */
#include "protocol/zephel/zephel_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/timeout.h"

namespace quorb::protocol::zephel {

namespace asio = boost::asio;

namespace {

// The goodbye of an ending session must not hang on a stalled carrier.
constexpr auto kZephelGoodbyeLimit = std::chrono::seconds(5);

// Data a stream handed over that is not yet in the session's scheduler,
// and whether its StreamFin follows that data.
struct ZephelOutbound {
  // The stream's parked chunks in order; front_offset bytes of the front chunk are already queued
  // in the scheduler.
  std::deque<Bytes> chunks;
  std::size_t front_offset = 0;
  // Set by a Write without data or by a Release. The StreamFin goes out once chunks is empty and
  // the scheduler holds none of the stream's frames.
  bool fin_after = false;
};

// The driver's half of a stream handle: the channel data is delivered on (an empty chunk marks the
// peer's fin) and the block shared with the handle.
struct ZephelDriverStream {
  std::shared_ptr<ZephelInboundChannel> inbound;
  std::shared_ptr<ZephelStreamShared> shared;
};

// Lets the carrier writer send the session's queued bytes, including the GoAway; finish() bounds
// it by kZephelGoodbyeLimit.
asio::awaitable<void> flush_carrier(ZephelCarrierSession* carrier) {
  auto sent = co_await carrier->writer.send_frame(carrier->session);
  (void)sent;  // the goodbye is best effort
}

class ZephelDriver : public std::enable_shared_from_this<ZephelDriver> {
 public:
  ZephelDriver(std::unique_ptr<ZephelCarrierSession> carrier, ZephelDriverSettings settings,
               std::shared_ptr<ZephelCommandChannel> commands, std::shared_ptr<ZephelSessionCounters> counters)
      : carrier_(std::move(carrier)),
        settings_(std::move(settings)),
        commands_(std::move(commands)),
        counters_(std::move(counters)),
        idle_since_(settings_.clock->now()) {}

  asio::awaitable<void> run();

 private:
  // The session lives inside the carrier and is valid until finish() resets carrier_.
  ZephelSession& session() { return carrier_->session; }

  asio::awaitable<void> read_loop();
  asio::awaitable<void> command_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> tick_loop();

  asio::awaitable<void> on_frame(ZephelFrame frame);
  void on_command(ZephelCommand command);
  // Moves parked stream data into the scheduler as far as windows and
  // buffer limits allow; StreamFins follow their stream's data.
  void drain();
  void remove_stream(std::uint64_t id);
  void wake_writer() {
    char token = 0;
    // The wake channel holds one token; a failed try_send means a token is already waiting, which
    // is enough because the writer rechecks pending writes.
    wake_.try_send(token);
  }
  // Records why the driver ends (the first reason wins).
  void end(std::optional<std::string> failure) {
    if (ending_) return;
    ending_ = true;
    failure_ = std::move(failure);
  }
  asio::awaitable<void> finish();

  std::unique_ptr<ZephelCarrierSession> carrier_;
  ZephelDriverSettings settings_;
  std::shared_ptr<ZephelCommandChannel> commands_;
  std::shared_ptr<ZephelSessionCounters> counters_;
  std::unordered_map<std::uint64_t, ZephelDriverStream> streams_;
  std::unordered_map<std::uint64_t, ZephelOutbound> outbound_;
  // An id is appended only when its entry held nothing, so it appears at most once.
  std::deque<std::uint64_t> outbound_order_;  // streams with parked data, served in turn
  // Empty while streams are open and set when the last one leaves.
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  Channel<char> wake_{1};
  bool ending_ = false;
  std::optional<std::string> failure_;
};

asio::awaitable<void> ZephelDriver::run() {
  using namespace asio::experimental::awaitable_operators;
  // Holds a reference to the driver for as long as the coroutine runs.
  auto self = shared_from_this();
  // The || operator finishes when the first loop returns and cancels the rest; finish() runs after
  // all of them have stopped.
  co_await (read_loop() || command_loop() || write_loop() || tick_loop());
  co_await finish();
}

asio::awaitable<void> ZephelDriver::read_loop() {
  while (!ending_) {
    auto frame = co_await carrier_->reader.read_frame();
    if (!frame) {
      end(frame.error().to_string());
      co_return;
    }
    // Awaited, so frames are handled in order; a full inbound channel holds up reading, which
    // pushes back on the peer.
    co_await on_frame(std::move(*frame));
  }
}

asio::awaitable<void> ZephelDriver::on_frame(ZephelFrame frame) {
  // Checked before the frame is moved into process_inbound_frame.
  const bool updates = std::ranges::any_of(frame.extensions, [](const auto& e) {
    return e.ext_type == kExtWindowUpdate;
  });
  auto processed = session().process_inbound_frame(std::move(frame));
  if (!processed) {
    // Only an authentication failure ends the session.
    if (processed.error().kind() == ZephelError::Kind::AuthenticationFailed) end(processed.error().to_string());
    co_return;  // errors of a Ping or Pong body are dropped
  }
  // New send window may let parked data move.
  if (updates) drain();
  if (std::holds_alternative<ZephelInboundGoAway>(*processed)) {
    // Marking the session Closed also keeps finish() from sending a GoAway of its own, since it
    // sends one only when Active.
    session().state = ZephelSessionState::Closed;
    end(std::nullopt);
    co_return;
  }
  auto* f = std::get_if<ZephelFrame>(&*processed);
  if (!f) co_return;  // Ping, Pong

  switch (f->message_type) {
    case ZephelMessageType::StreamData: {
      auto body = decode_stream_data_body(f->body);
      if (!body) {
        end(body.error().to_string());
        co_return;
      }
      // The windows are charged before the driver stream is looked up, so data for a released
      // stream still counts and can produce updates; a stream unknown to flow control ends the
      // session.
      auto window = session().flow.on_data_received(body->stream_id, body->data.size());
      if (!window) {
        end(window.error().to_string());
        co_return;
      }
      if (!window->empty()) {
        // The update goes out ahead of anything the stream answers.
        if (auto queued = session().queue_window_updates(*window); !queued) {
          end(queued.error().to_string());
          co_return;
        }
        wake_writer();
      }
      auto it = streams_.find(body->stream_id);
      if (it == streams_.end() || body->data.empty()) co_return;  // an empty chunk would read as the end
      auto inbound = it->second.inbound;
      // May wait while the channel is full; it returns false once the handle closed the channel.
      const bool delivered = co_await inbound->send(std::move(body->data));
      if (!delivered && !ending_) remove_stream(body->stream_id);  // the handle is gone
      co_return;
    }
    case ZephelMessageType::StreamFin: {
      auto id = decode_u64_body(f->body);
      if (!id) {
        end(id.error().to_string());
        co_return;
      }
      // The stream is gone when it is missing from the table or the fin closes it; a refused
      // transition leaves the state as it was.
      auto entry = session().streams.find(*id);
      bool gone = entry == session().streams.end();
      if (!gone) {
        if (auto next = on_remote_fin(entry->second.state, *id)) {
          entry->second.state = *next;
          gone = *next == ZephelStreamState::Closed;
        }
      }
      if (gone) {
        if (entry != session().streams.end()) session().streams.erase(entry);
        session().flow.remove_stream(*id);
        remove_stream(*id);
        co_return;
      }
      // The peer's first fin is delivered as an empty chunk, which the handle reads as end of
      // stream.
      if (entry->second.state == ZephelStreamState::HalfClosedRemote) {
        auto it = streams_.find(*id);
        if (it == streams_.end()) co_return;
        auto inbound = it->second.inbound;
        const bool delivered = co_await inbound->send(SharedBytes());
        if (!delivered && !ending_) remove_stream(*id);
      }
      co_return;
    }
    case ZephelMessageType::Datagram: {
      // The body is checked only for form; a malformed one ends the session.
      if (auto body = decode_stream_data_body(f->body); !body) end(body.error().to_string());
      co_return;  // no datagram belongs to a pooled session
    }
    default: co_return;
  }
}

// Closing the channel lets a blocked reader see the end; the idle clock restarts when the last
// stream leaves.
void ZephelDriver::remove_stream(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.inbound->close();
  streams_.erase(it);
  counters_->active_streams.fetch_sub(1);
  if (streams_.empty()) idle_since_ = settings_.clock->now();
}

asio::awaitable<void> ZephelDriver::command_loop() {
  while (!ending_) {
    // An empty result means the channel is closed.
    auto command = co_await commands_->receive();
    if (!command) {
      end(std::nullopt);  // every sender is gone
      co_return;
    }
    on_command(std::move(*command));
    if (ending_) co_return;
  }
}

void ZephelDriver::on_command(ZephelCommand command) {
  // New streams are TCP, with the settings' stream window in both directions. A refusal is
  // returned to the opener and also ends the driver.
  if (auto* open = std::get_if<ZephelCommand::OpenStream>(&command.value)) {
    auto id = session().queue_stream_open(ZephelStreamKind::Tcp, session().limits().stream_window,
                                          as_bytes(open->target));
    if (!id) {
      const std::string reason = id.error().to_string();
      open->reply->send(std::unexpected(std::move(id.error())));
      end(reason);
      return;
    }
    // Entered as Open at once, before the StreamOpen has been written.
    session().streams[*id] = ZephelStreamEntry{ZephelStreamState::Open, ZephelStreamKind::Tcp};
    // The inbound channel holds up to kZephelInboundDepth chunks.
    ZephelDriverStream s{std::make_shared<ZephelInboundChannel>(kZephelInboundDepth), std::make_shared<ZephelStreamShared>()};
    streams_.emplace(*id, s);
    counters_->active_streams.fetch_add(1);
    counters_->opened_streams.fetch_add(1);
    // A live stream stops the idle clock.
    idle_since_.reset();
    wake_writer();
    open->reply->send(ZephelOpened{*id, s.inbound, s.shared});
    return;
  }
  if (auto* write = std::get_if<ZephelCommand::Write>(&command.value)) {
    // The entry is created by the first write for the stream.
    ZephelOutbound& out = outbound_[write->stream_id];
    if (write->data) {
      if (out.chunks.empty() && !out.fin_after) outbound_order_.push_back(write->stream_id);
      out.chunks.push_back(std::move(*write->data));
    } else {
      if (out.chunks.empty() && !out.fin_after) outbound_order_.push_back(write->stream_id);
      out.fin_after = true;
    }
    drain();
    return;
  }
  // A Release comes from a handle destroyed without shutdown: its driver stream goes now, but
  // parked data is still sent and a StreamFin follows it.
  const auto& release = std::get<ZephelCommand::Release>(command.value);
  remove_stream(release.stream_id);
  ZephelOutbound& out = outbound_[release.stream_id];
  if (out.chunks.empty() && !out.fin_after) outbound_order_.push_back(release.stream_id);
  out.fin_after = true;
  drain();
}

void ZephelDriver::drain() {
  // After end(), nothing more is queued.
  if (ending_) return;
  const auto& limits = session().scheduler().limits();
  // Per-frame overhead counted against the limits: the smallest header plus the 8-byte stream id
  // of a StreamData body.
  const std::uint64_t frame_overhead = kZephelMinHeaderLen + 8;
  // Each stream listed at the start gets one turn; streams put back wait for the next drain, so a
  // stuck stream cannot loop here.
  std::size_t turns = outbound_order_.size();
  bool queued_any = false;
  while (turns-- > 0 && !outbound_order_.empty()) {
    const std::uint64_t id = outbound_order_.front();
    outbound_order_.pop_front();
    auto it = outbound_.find(id);
    if (it == outbound_.end()) continue;
    ZephelOutbound& out = it->second;
    std::uint64_t moved = 0;
    while (!out.chunks.empty()) {
      // Windows and buffer counts are read again on each pass, because queue_stream_data charges
      // them.
      const auto* w = session().flow.stream(id);
      std::int64_t window = session().flow.session().send;
      if (w) window = std::min(window, w->send);
      const auto& sched = session().scheduler();
      const std::uint64_t stream_used = sched.stream_buffered(id) + frame_overhead;
      const std::uint64_t session_used = sched.session_buffered() + frame_overhead;
      // No frame is built when the overhead alone would reach a limit.
      if (stream_used >= limits.stream_buffered || session_used >= limits.session_buffered) break;
      // Room bounds the payload so the frame fits: with the default 131072-byte stream limit and
      // 100000 bytes queued, room is 31072 minus the overhead, unless the session limit is
      // tighter.
      const std::uint64_t room =
          std::min(limits.stream_buffered - stream_used, limits.session_buffered - session_used);
      const Bytes& front = out.chunks.front();
      const std::size_t left = front.size() - out.front_offset;
      // A frame carries at most kZephelMaxWrite bytes of one chunk.
      std::uint64_t n = std::min<std::uint64_t>({left, kZephelMaxWrite, room});
      // Without a window entry (an unknown stream) the data goes as it is:
      // the session refuses it and ends.
      if (w && window <= 0) break;
      if (w) n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(window));
      if (n == 0) break;
      auto queued = session().queue_stream_data(id, ByteView(front).subspan(out.front_offset, n));
      // A refusal ends the driver and stops the whole drain.
      if (!queued) {
        end(queued.error().to_string());
        return;
      }
      queued_any = true;
      moved += n;
      out.front_offset += n;
      if (out.front_offset == front.size()) {
        out.chunks.pop_front();
        out.front_offset = 0;
      }
    }
    // Bytes that reached the scheduler leave the handle's unsent count, clamped at zero, and
    // writers waiting for room are woken.
    if (moved > 0) {
      auto s = streams_.find(id);
      std::shared_ptr<ZephelStreamShared> shared = s == streams_.end() ? nullptr : s->second.shared;
      if (!shared) {
        // Released meanwhile: nobody waits on it.
      } else {
        std::lock_guard lock(shared->mutex);
        shared->unsent -= std::min(shared->unsent, moved);
        shared->writers.notify_all_locked();
      }
    }
    // Data waits for window or room; a StreamFin also for the stream's
    // queued frames, which it would overtake as a control frame.
    if (!out.chunks.empty() || (out.fin_after && session().scheduler().stream_buffered(id) > 0)) {
      outbound_order_.push_back(id);
      continue;
    }
    if (out.fin_after) {
      // A failure (the stream already half-closed, say) is dropped.
      if (session().close_stream(id)) queued_any = true;
    }
    // Fully served: the stream's entry is dropped and it is not put back in the order.
    outbound_.erase(it);
  }
  if (queued_any) wake_writer();
}

asio::awaitable<void> ZephelDriver::write_loop() {
  while (!ending_) {
    // With nothing to send, the loop waits for a wake token; a closed wake channel ends it.
    if (!session().has_pending_writes()) {
      auto token = co_await wake_.receive();
      if (!token) co_return;
      continue;
    }
    const ByteView slice = session().next_slice();
    // The writer may take only part of the slice; advance by the count written makes the rest come
    // back in the next slice.
    auto n = co_await carrier_->writer.write(slice);
    if (!n) {
      end(ZephelCarrierError(n.error()).to_string());
      co_return;
    }
    if (auto moved = session().advance(*n); !moved) {
      end(moved.error().to_string());
      co_return;
    }
    // Written bytes free scheduler room, so parked data may move now.
    if (!outbound_order_.empty()) drain();
  }
}

asio::awaitable<void> ZephelDriver::tick_loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ending_) {
    // The idle end needs no streams and a set idle clock, and it is noticed at the first tick
    // after idle_timeout has passed.
    if (streams_.empty() && idle_since_ && settings_.clock->now() - *idle_since_ >= settings_.idle_timeout) {
      end(std::nullopt);
      co_return;
    }
    timer.expires_after(settings_.tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // An error here, such as cancellation after another loop ended, stops the loop.
    if (ec) co_return;
  }
}

asio::awaitable<void> ZephelDriver::finish() {
  // Set first, so the pool stops handing out this session.
  counters_->closed.store(true);
  if (failure_) {
    proxy_stream_logger()->debug("zephel session {} ended: {}", settings_.name, *failure_);
  }
  // Each handle learns the failure reason and that the driver is gone; closed inbound channels
  // make readers reach ended(), which reports the failure as ConnectionAborted.
  for (auto& [id, s] : streams_) {
    {
      std::lock_guard lock(s.shared->mutex);
      if (failure_) s.shared->failure = *failure_;
      s.shared->driver_gone = true;
      s.shared->writers.notify_all_locked();
    }
    s.inbound->close();
    counters_->active_streams.fetch_sub(1);
  }
  streams_.clear();
  // Pending opens lose their reply; blocked writers learn the driver is gone.
  commands_->close();
  // Queued commands are dropped unprocessed, data of queued writes included.
  while (commands_->try_receive()) {
  }
  outbound_.clear();
  // A GoAway is sent only from Active, so not after the peer's GoAway; a refused GoAway skips the
  // flush.
  if (session().state == ZephelSessionState::Active && session().go_away()) {
    const bool flushed = co_await with_timeout(flush_carrier(carrier_.get()), kZephelGoodbyeLimit);
    (void)flushed;
  }
  session().state = ZephelSessionState::Closed;
  // The writer is shut down before the carrier, and with it the session, is destroyed.
  carrier_->writer.shutdown();
  carrier_.reset();
}

asio::awaitable<void> run_zephel_driver(std::shared_ptr<ZephelDriver> driver) { co_await driver->run(); }

// The destructor's fallback when the command channel is full: the Release waits for room here.
asio::awaitable<void> send_release_later(ZephelCommandSender commands, ZephelCommand release) {
  const bool sent = co_await commands.send(std::move(release));
  (void)sent;
}

}  // namespace

// The strand serializes the driver's four loops. The caller gets the command sender and the
// counters the pool reads.
PooledSession spawn_zephel_driver(std::unique_ptr<ZephelCarrierSession> carrier, ZephelDriverSettings settings,
                                  const asio::any_io_executor& ex) {
  auto commands = std::make_shared<ZephelCommandChannel>(kZephelCommandDepth);
  auto counters = std::make_shared<ZephelSessionCounters>();
  auto driver = std::make_shared<ZephelDriver>(std::move(carrier), std::move(settings), commands, counters);
  asio::co_spawn(asio::make_strand(ex), run_zephel_driver(std::move(driver)), asio::detached);
  return PooledSession{ZephelCommandSender(std::move(commands)), std::move(counters)};
}

// ---- ZephelStream ----

ZephelStream::ZephelStream(ZephelOpened opened, ZephelCommandSender commands, asio::any_io_executor ex)
    : stream_id_(opened.stream_id),
      commands_(std::move(commands)),
      inbound_(std::move(opened.inbound)),
      shared_(std::move(opened.shared)),
      ex_(std::move(ex)) {}

ZephelStream::~ZephelStream() {
  // When one of these steps sends nothing, the driver still drops the stream once delivery to the
  // closed channel fails.
  inbound_->close();  // a driver waiting to deliver to us moves on
  if (write_closed_) return;
  ZephelCommand release{ZephelCommand::Release{stream_id_}};
  // A closed channel means the driver is gone, so there is nothing to release.
  if (commands_.try_send(release)) return;
  if (commands_.is_closed()) return;
  // The channel is full: the Release waits for room in a task of its own.
  asio::co_spawn(ex_, send_release_later(commands_, std::move(release)), asio::detached);
}

// Copies as much of pending_ as fits and keeps the rest for the next read.
std::size_t ZephelStream::take_pending(MutableByteView buf) {
  const std::size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.sub(n);
  return n;
}

// read_eof_ is sticky, so later reads come back here; a recorded failure is reported as
// ConnectionAborted, otherwise 0 as a normal end.
IoResult<std::size_t> ZephelStream::ended() {
  read_eof_ = true;
  std::lock_guard lock(shared_->mutex);
  if (shared_->failure)
    return io_fail(IoErrorKind::ConnectionAborted, fmt::format("Zephel session ended: {}", *shared_->failure));
  return 0;
}

// Bytes already taken come first, then an end found by wait_readable, then the sticky end, then
// the channel; an empty chunk is the peer's fin and reads as 0.
IoResult<std::size_t> ZephelStream::try_read(MutableByteView buf) {
  if (!pending_.empty()) return take_pending(buf);
  if (pending_eof_) {
    pending_eof_ = false;
    return 0;
  }
  if (read_eof_) return ended();
  if (auto chunk = inbound_->try_receive()) {
    if (chunk->empty()) return 0;
    pending_ = std::move(*chunk);
    return take_pending(buf);
  }
  // The end only when the channel is closed and holds nothing more.
  if (inbound_->is_closed() && inbound_->size() == 0) return ended();
  return io_fail(IoErrorKind::WouldBlock);
}

asio::awaitable<IoResult<void>> ZephelStream::wait_readable() {
  // No waiting when try_read already has something to report.
  if (!pending_.empty() || pending_eof_ || read_eof_) co_return IoResult<void>{};
  auto chunk = co_await inbound_->receive();
  if (!chunk) {
    // Closed and drained; try_read reports the end.
    co_return IoResult<void>{};
  }
  // An empty chunk is kept as a pending end, so the next try_read returns 0.
  if (chunk->empty())
    pending_eof_ = true;
  else
    pending_ = std::move(*chunk);
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> ZephelStream::read(MutableByteView buf) {
  for (;;) {
    auto n = try_read(buf);
    // Every result except WouldBlock, including 0 at the end, goes back to the caller.
    if (!net::would_block(n)) co_return n;
    auto ready = co_await wait_readable();
    if (!ready) co_return std::unexpected(ready.error());
  }
}

asio::awaitable<IoResult<std::size_t>> ZephelStream::write(ByteView data) {
  if (write_closed_) co_return io_fail(IoErrorKind::BrokenPipe, "Zephel stream already closed for writing");
  if (data.empty()) co_return 0;
  // Longer data is cut to kZephelMaxWrite, so the caller sees a shorter count and writes the rest
  // again.
  data = data.first(std::min(data.size(), kZephelMaxWrite));
  // Waits while the driver holds too much of this stream's data.
  const bool room = co_await shared_->writers.wait([s = shared_.get()] {
    return s->driver_gone || s->unsent < kZephelMaxUnsent;
  });
  {
    std::lock_guard lock(shared_->mutex);
    if (!room || shared_->driver_gone) co_return io_fail(IoErrorKind::BrokenPipe, "Zephel writer task gone");
    // The bytes are counted before the command is sent, so the driver's drain subtracts from a
    // count that already includes them.
    shared_->unsent += data.size();
  }
  ZephelCommand command{ZephelCommand::Write{stream_id_, Bytes(data.begin(), data.end())}};
  // Waits while the command channel is full.
  const bool sent = co_await commands_.send(std::move(command));
  if (!sent) {
    std::lock_guard lock(shared_->mutex);
    // The reservation is undone, clamped at zero.
    shared_->unsent -= std::min<std::uint64_t>(shared_->unsent, data.size());
    co_return io_fail(IoErrorKind::BrokenPipe, "Zephel writer task gone");
  }
  co_return data.size();
}

asio::awaitable<IoResult<void>> ZephelStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> ZephelStream::shutdown() {
  if (write_closed_) co_return IoResult<void>{};
  // Set first, so later writes fail and the destructor sends no Release.
  write_closed_ = true;
  // Waits for room rather than losing the end of writing; a closed channel is ignored.
  ZephelCommand fin{ZephelCommand::Write{stream_id_, std::nullopt}};
  const bool sent = co_await commands_.send(std::move(fin));
  (void)sent;
  co_return IoResult<void>{};
}

// ---- open and pool ----

asio::awaitable<ZephelOpenOutcome> open_pooled_stream(PooledSession entry, std::string target) {
  // Room for the driver's single reply.
  auto reply_channel = std::make_shared<Channel<ZephelOpenReply>>(1);
  ZephelCommand open{ZephelCommand::OpenStream{std::move(target), std::make_shared<ZephelReplySender>(reply_channel)}};
  const bool sent = co_await entry.commands.send(std::move(open));
  if (!sent) {
    // A closed command channel means the driver ended; marking it closed lets the pool drop the
    // session.
    entry.state->closed.store(true);
    co_return ZephelOpenOutcome(ZephelSessionGone{});
  }
  auto reply = co_await reply_channel->receive();
  // The reply channel closed without an answer, as when finish() dropped the open.
  if (!reply) {
    entry.state->closed.store(true);
    co_return ZephelOpenOutcome(ZephelSessionGone{});
  }
  // The session refused the open and its driver ends.
  if (!*reply) co_return ZephelOpenOutcome(std::move(reply->error()));
  auto ex = co_await asio::this_coro::executor;
  // The stream shares the session's command sender and lives on the caller's executor.
  auto stream = std::make_unique<ZephelStream>(std::move(**reply), entry.commands, ex);
  co_return ZephelOpenOutcome(std::move(stream));
}

// Drops closed sessions, then returns the first one under both limits; opened_streams counts every
// stream ever opened, so a session stops being chosen after max_opened_streams opens.
asio::awaitable<std::optional<PooledSession>> ZephelSessionPool::acquire() {
  std::lock_guard lock(list_mutex_);
  std::erase_if(sessions_, [](const PooledSession& s) { return s.state->closed.load(); });
  for (const auto& s : sessions_) {
    if (s.state->active_streams.load() < max_active_streams && s.state->opened_streams.load() < max_opened_streams)
      co_return s;
  }
  co_return std::nullopt;
}

// Drops sessions whose driver has marked them closed.
asio::awaitable<void> ZephelSessionPool::prune() {
  std::lock_guard lock(list_mutex_);
  std::erase_if(sessions_, [](const PooledSession& s) { return s.state->closed.load(); });
  co_return;
}

asio::awaitable<void> ZephelSessionPool::insert(PooledSession entry) {
  std::lock_guard lock(list_mutex_);
  // The entry is added as given; closed entries leave only on the next acquire or prune.
  sessions_.push_back(std::move(entry));
  co_return;
}

std::size_t ZephelSessionPool::size() const {
  std::lock_guard lock(list_mutex_);
  return sessions_.size();
}

}  // namespace quorb::protocol::zephel
