#include "proxy/relay.h"

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorb::proxy {
namespace asio = boost::asio;

namespace {

IoError aborted() { return IoError::from_error_code(asio::error::operation_aborted); }

// Chunks (or their bytes, moved in place) one direction relays before it
// lets other tasks of its worker run: the TUN stack's egress on the same
// worker hands the packets of a burst out only then.
constexpr std::size_t kRelayBurstChunks = 32;
constexpr std::size_t kRelayBurstBytes = kRelayBurstChunks * kRelayChunk;
// The most a read straight into the sink's own buffer asks for at once.
constexpr std::size_t kRelayInPlaceRoom = 4 * kRelayChunk;

// Both directions of one relay, each a coroutine for its whole life that
// waits for its source's readiness without a buffer and holds one only
// while bytes are ready. Everything runs on one executor; each direction's
// completion keeps the run alive.
class RelayRun : public std::enable_shared_from_this<RelayRun> {
 public:
  struct Side {
    net::ProxyStream* from = nullptr;
    net::ProxyStream* to = nullptr;
    std::atomic<std::uint64_t>* count_reads = nullptr;   // bytes_up: counted as read from the client
    std::atomic<std::uint64_t>* count_writes = nullptr;  // bytes_down: counted as written to the client
    std::uint64_t moved = 0;
    Bytes prefix;
    asio::cancellation_signal cancel;
    bool stop = false;  // the other direction failed
    bool done = false;
    std::optional<IoError> error;

    // Bytes moved without the relay's buffer: from the source's own buffer
    // into a sink that takes them now, or from the source straight into the
    // sink's own buffer. None when neither way applies (or the sink would
    // wait): the copying way runs. Else as try_read: the count moved, 0 at
    // the source's end, WouldBlock, or the source's error.
    std::optional<IoResult<std::size_t>> move_in_place() {
      if (!sink_gathers && !source_scatters) return std::nullopt;
      if (auto [a, b] = sink_gathers ? from->ready_in_place() : std::pair<ByteView, ByteView>{}; !a.empty()) {
        const ByteView views[2] = {a, b};
        auto w = to->try_write_gather(views);
        if (!w || !*w || **w == 0) return std::nullopt;
        from->consume_in_place(**w);
        moved_in_place(**w);
        return w;
      }
      if (!source_scatters) return std::nullopt;
      auto [a, b] = to->room_in_place(kRelayInPlaceRoom);
      if (a.empty()) return std::nullopt;
      const MutableByteView views[2] = {a, b};
      auto r = from->try_read_scatter(views);
      const std::size_t n = r && *r ? **r : 0;
      to->commit_in_place(n);
      if (n > 0) moved_in_place(n);
      return r;
    }
    void moved_in_place(std::size_t n) {
      if (count_reads) bump(*count_reads, n);
      if (count_writes) bump(*count_writes, n);
      moved += n;
      *last_write = std::chrono::steady_clock::now();
    }

    asio::awaitable<IoResult<void>> pass(ByteView chunk) {
      if (count_reads) bump(*count_reads, chunk.size());
      while (!chunk.empty()) {
        auto w = co_await to->write(chunk);
        if (!w) co_return std::unexpected(w.error());
        if (*w == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
        if (count_writes) bump(*count_writes, *w);
        moved += *w;
        *last_write = std::chrono::steady_clock::now();
        chunk = chunk.subspan(*w);
      }
      co_return IoResult<void>{};
    }
    std::chrono::steady_clock::time_point* last_write = nullptr;
    // Whether the sink writes without waiting and the source reads into
    // given buffers (asked once with no buffers).
    bool sink_gathers = false;
    bool source_scatters = false;
  };

  using OutcomeDone = std::move_only_function<void(RelayOutcome)>;

  RelayRun(asio::any_io_executor ex, net::ProxyStream& client, net::ProxyStream& upstream, LocalProxyStats* stats,
           Bytes client_prefix, RelayLimits limits, OutcomeDone done)
      : ex_(std::move(ex)), limits_(std::move(limits)), done_(std::move(done)), idle_timer_(ex_) {
    setup(up_, client, upstream, stats ? &stats->bytes_up : nullptr, nullptr);
    setup(down_, upstream, client, nullptr, stats ? &stats->bytes_down : nullptr);
    up_.last_write = down_.last_write = &last_write_;
    up_.prefix = std::move(client_prefix);
  }

  // For start_relay: the run owns what it relays.
  net::ProxyStreamPtr own_client, own_upstream;
  std::shared_ptr<LocalProxyStats> own_stats;

  void start() {
    last_write_ = std::chrono::steady_clock::now();
    spawn(up_);
    spawn(down_);
    if (limits_.stop) {
      if (limits_.stop->stop_requested()) return abort(limits_.stop_error);
      auto self = shared_from_this();
      asio::co_spawn(ex_, limits_.stop->wait(),
                     asio::bind_cancellation_slot(stop_cancel_.slot(), [self](std::exception_ptr, bool stopped) {
                       if (stopped) self->abort(self->limits_.stop_error);
                     }));
    }
    if (limits_.watch) {
      auto self = shared_from_this();
      asio::co_spawn(ex_, limits_.watch(),
                     asio::bind_cancellation_slot(watch_cancel_.slot(), [self](std::exception_ptr e, IoError error) {
                       if (!e && !self->ended_) self->abort(std::move(error));
                     }));
    }
    if (limits_.idle) arm_idle(last_write_ + *limits_.idle);
  }

 private:
  static void setup(Side& s, net::ProxyStream& from, net::ProxyStream& to, std::atomic<std::uint64_t>* reads,
                    std::atomic<std::uint64_t>* writes) {
    s.from = &from;
    s.to = &to;
    s.count_reads = reads;
    s.count_writes = writes;
    s.sink_gathers = to.try_write_gather({}).has_value();
    s.source_scatters = from.try_read_scatter({}).has_value();
  }

  Side& other(Side& s) { return &s == &up_ ? down_ : up_; }

  void spawn(Side& s) {
    auto self = shared_from_this();
    asio::co_spawn(ex_, flow(&s),
                   asio::bind_cancellation_slot(s.cancel.slot(), [self, &s](std::exception_ptr e, IoResult<void> r) {
                     if (e) return self->fail(s, IoError(IoErrorKind::Other, "relay task failed"));
                     if (!r) return self->fail(s, std::move(r.error()));
                     s.done = true;
                     self->half_closed();
                     self->maybe_end();
                   }));
  }

  // One direction ended cleanly: the other now has the half-closed limit.
  void half_closed() {
    if (!limits_.half_closed_idle || (up_.done && down_.done) || ended_) return;
    if (!limits_.idle || *limits_.half_closed_idle < *limits_.idle) {
      limits_.idle = limits_.half_closed_idle;
      limits_.idle_error = limits_.half_closed_error;
    }
    last_write_ = std::max(last_write_, std::chrono::steady_clock::now());
    arm_idle(last_write_ + *limits_.idle);
  }

  // The first failure ends the other direction too.
  void fail(Side& s, IoError error) {
    s.error = std::move(error);
    s.done = true;
    // A side that fails once stop was asked for (its stream torn down by the
    // same stop) ends the relay as the stop.
    if (!aborted_ && limits_.stop && limits_.stop->stop_requested()) return abort(limits_.stop_error);
    if (!aborted_) {
      aborted_ = true;
      first_failure_ = &s;
      Side& o = other(s);
      if (!o.done) {
        o.stop = true;
        o.cancel.emit(asio::cancellation_type::terminal);
      }
    }
    maybe_end();
  }

  // A limit ends both directions.
  void abort(IoError error) {
    if (aborted_ || ended_) return;
    aborted_ = true;
    abort_error_ = std::move(error);
    for (Side* s : {&up_, &down_}) {
      if (s->done) continue;
      s->stop = true;
      s->cancel.emit(asio::cancellation_type::terminal);
    }
    maybe_end();
  }

  void arm_idle(std::chrono::steady_clock::time_point at) {
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      const auto due = self->last_write_ + *self->limits_.idle;
      if (std::chrono::steady_clock::now() >= due) return self->abort(self->limits_.idle_error);
      self->arm_idle(due);
    });
  }

  void maybe_end() {
    if (!up_.done || !down_.done || ended_) return;
    ended_ = true;
    idle_timer_.cancel();
    stop_cancel_.emit(asio::cancellation_type::terminal);
    watch_cancel_.emit(asio::cancellation_type::terminal);
    RelayOutcome outcome{{up_.moved, down_.moved}, std::nullopt};
    if (first_failure_) {
      outcome.error = net::ConnectorError::relay(std::move(*first_failure_->error));
    } else if (abort_error_) {
      outcome.error = net::ConnectorError::relay(std::move(*abort_error_));
    }
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  // One direction until its source ends (then the other side's write half
  // is shut down) or fails.
  static asio::awaitable<IoResult<void>> flow(Side* s) {
    if (!s->prefix.empty()) {
      Bytes prefix = std::move(s->prefix);
      auto r = co_await s->pass(prefix);
      if (!r) co_return std::unexpected(r.error());
    }
    for (;;) {
      auto ready = co_await s->from->wait_readable();
      if (s->stop) co_return std::unexpected(aborted());
      if (!ready) co_return std::unexpected(ready.error());
      std::unique_ptr<std::uint8_t[]> buffer;
      // Reads go on until the source would block; what they bring is
      // gathered into one write per buffer. Writes the kernel takes at once
      // do not suspend, so a long burst lets the worker's other tasks run
      // now and then.
      std::size_t burst_bytes = 0;
      for (std::size_t burst = 0;; ++burst) {
        if (burst == kRelayBurstChunks || burst_bytes >= kRelayBurstBytes) {
          burst = 0;
          burst_bytes = 0;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          if (s->stop) co_return std::unexpected(aborted());
        }
        if (auto m = s->move_in_place()) {
          if (net::would_block(*m)) break;
          if (!*m) co_return std::unexpected(m->error());
          if (**m == 0) co_return co_await s->to->shutdown();
          burst_bytes += **m;
          continue;
        }
        if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayChunk);
        std::size_t got = 0;
        IoResult<std::size_t> n = 0;
        while (got < kRelayChunk) {
          n = s->from->try_read(MutableByteView(buffer.get() + got, kRelayChunk - got));
          if (!n || *n == 0) break;
          got += *n;
        }
        if (got > 0) {
          burst_bytes += got;
          auto r = co_await s->pass(ByteView(buffer.get(), got));
          if (s->stop) co_return std::unexpected(aborted());
          if (!r) co_return std::unexpected(r.error());
        }
        if (net::would_block(n)) break;
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return co_await s->to->shutdown();
      }
    }
  }

  asio::any_io_executor ex_;
  RelayLimits limits_;
  OutcomeDone done_;
  Side up_, down_;
  bool aborted_ = false;
  bool ended_ = false;
  Side* first_failure_ = nullptr;
  std::optional<IoError> abort_error_;
  std::chrono::steady_clock::time_point last_write_;
  asio::steady_timer idle_timer_;
  asio::cancellation_signal stop_cancel_, watch_cancel_;
};

RelayResult as_result(RelayOutcome outcome) {
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  return outcome.totals;
}

}  // namespace

asio::awaitable<RelayOutcome> relay_streams(net::ProxyStream& client, net::ProxyStream& upstream,
                                            const RelayLimits& limits, LocalProxyStats* stats, Bytes client_prefix) {
  auto ex = co_await asio::this_coro::executor;
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(RelayOutcome)>(
      [&](auto handler) {
        auto run = std::make_shared<RelayRun>(ex, client, upstream, stats, std::move(client_prefix), limits,
                                              RelayRun::OutcomeDone(std::move(handler)));
        run->start();
      },
      asio::use_awaitable);
  co_return outcome;
}

asio::awaitable<RelayResult> relay_client_streams(net::ProxyStream& client, net::ProxyStream& upstream,
                                                  LocalProxyStats& stats, Bytes client_prefix) {
  const RelayLimits none;
  auto outcome = co_await relay_streams(client, upstream, none, &stats, std::move(client_prefix));
  auto result = as_result(std::move(outcome));
  co_return result;
}

void start_relay(const asio::any_io_executor& ex, net::ProxyStreamPtr client, net::ProxyStreamPtr upstream,
                 std::shared_ptr<LocalProxyStats> stats, Bytes client_prefix, RelayDone done,
                 std::chrono::steady_clock::duration half_closed_idle) {
  RelayLimits limits;
  limits.half_closed_idle = half_closed_idle;
  limits.half_closed_error = IoError(IoErrorKind::TimedOut, "relay idle after one direction ended");
  auto run = std::make_shared<RelayRun>(
      ex, *client, *upstream, stats.get(), std::move(client_prefix), std::move(limits),
      [done = std::move(done)](RelayOutcome outcome) mutable { done(as_result(std::move(outcome))); });
  run->own_client = std::move(client);
  run->own_upstream = std::move(upstream);
  run->own_stats = std::move(stats);
  run->start();
}

}  // namespace quorb::proxy
