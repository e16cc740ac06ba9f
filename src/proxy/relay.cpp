#include "proxy/relay.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_stream.h"

namespace quorb::proxy {
namespace asio = boost::asio;

namespace {

// How a burst of one direction ended: the source ran dry for now, or it
// reached end of stream and the other side's write half was shut down.
enum class Burst { Idle, Ended };

IoError aborted() { return IoError::from_error_code(asio::error::operation_aborted); }

// Both directions of one relay. A TCP source is watched for readability by
// a plain wait; a coroutine (and a buffer) exists only while it has data.
// Any other source is read by a coroutine for its whole life. Everything
// runs on one executor; every pending operation keeps the run alive.
class RelayRun : public std::enable_shared_from_this<RelayRun> {
 public:
  struct Side {
    net::ProxyStream* from = nullptr;
    net::ProxyStream* to = nullptr;
    asio::ip::tcp::socket* tcp = nullptr;               // from, when it is a TCP stream
    asio::ip::tcp::socket* to_tcp = nullptr;            // to, when it is a TCP stream
    std::atomic<std::uint64_t>* count_reads = nullptr;   // bytes_up: counted as read from the client
    std::atomic<std::uint64_t>* count_writes = nullptr;  // bytes_down: counted as written to the client
    std::uint64_t moved = 0;
    Bytes prefix;
    asio::cancellation_signal cancel;
    bool busy = false;     // a coroutine of this side runs
    bool waiting = false;  // waits for its TCP source
    bool done = false;
    std::optional<IoError> error;

    asio::awaitable<IoResult<void>> pass(ByteView chunk) {
      if (count_reads) {
        bump(*count_reads, chunk.size());
        moved += chunk.size();
      }
      while (!chunk.empty()) {
        auto n = to_tcp ? send_now(chunk) : 0;
        if (n == 0) {
          auto w = co_await to->write(chunk);
          if (!w) co_return std::unexpected(w.error());
          if (*w == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
          n = *w;
        }
        if (count_writes) {
          bump(*count_writes, n);
          moved += n;
        }
        chunk = chunk.subspan(n);
      }
      co_return IoResult<void>{};
    }

    // What a TCP destination takes at once; 0 leaves the rest (and any
    // error) to the stream's own write.
    std::size_t send_now(ByteView chunk) {
      const ssize_t n = ::send(to_tcp->native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    asio::awaitable<IoResult<Burst>> finish() {
      auto s = co_await to->shutdown();
      if (!s) co_return std::unexpected(s.error());
      co_return Burst::Ended;
    }
  };

  RelayRun(asio::any_io_executor ex, net::ProxyStream& client, net::ProxyStream& upstream, LocalProxyStats& stats,
           Bytes client_prefix, RelayDone done)
      : ex_(std::move(ex)), done_(std::move(done)) {
    setup(up_, client, upstream, &stats.bytes_up, nullptr);
    setup(down_, upstream, client, nullptr, &stats.bytes_down);
    up_.prefix = std::move(client_prefix);
  }

  // For start_relay: the run owns what it relays.
  net::ProxyStreamPtr own_client, own_upstream;
  std::shared_ptr<LocalProxyStats> own_stats;

  void start() {
    begin(up_);
    begin(down_);
  }

 private:
  static void setup(Side& s, net::ProxyStream& from, net::ProxyStream& to, std::atomic<std::uint64_t>* reads,
                    std::atomic<std::uint64_t>* writes) {
    s.from = &from;
    s.to = &to;
    s.count_reads = reads;
    s.count_writes = writes;
    if (auto* tcp = dynamic_cast<net::TcpStream*>(&from)) s.tcp = &tcp->socket();
    if (auto* tcp = dynamic_cast<net::TcpStream*>(&to)) s.to_tcp = &tcp->socket();
  }

  Side& other(Side& s) { return &s == &up_ ? down_ : up_; }

  void begin(Side& s) {
    if (!s.tcp) return spawn(s, &RelayRun::read_all);
    if (!s.prefix.empty()) return spawn(s, &RelayRun::pass_prefix);
    arm(s);
  }

  // The handler of a spawned body keeps the run alive.
  using Body = asio::awaitable<IoResult<Burst>> (*)(Side*);

  void spawn(Side& s, Body body) {
    s.busy = true;
    auto self = shared_from_this();
    asio::co_spawn(ex_, body(&s),
                   asio::bind_cancellation_slot(s.cancel.slot(),
                                                [self, &s](std::exception_ptr e, IoResult<Burst> r) {
                                                  self->after_burst(s, e, std::move(r));
                                                }));
  }

  void arm(Side& s) {
    s.waiting = true;
    s.tcp->async_wait(asio::socket_base::wait_read,
                      asio::bind_executor(ex_, [self = shared_from_this(), &s](boost::system::error_code ec) {
                        s.waiting = false;
                        if (ec) return self->fail(s, IoError::from_error_code(ec));
                        if (self->aborted_) return self->fail(s, aborted());
                        self->spawn(s, &RelayRun::drain);
                      }));
  }

  void after_burst(Side& s, const std::exception_ptr& e, IoResult<Burst> r) {
    s.busy = false;
    if (e) return fail(s, IoError(IoErrorKind::Other, "relay task failed"));
    if (!r) return fail(s, std::move(r.error()));
    if (*r == Burst::Ended) {
      s.done = true;
      return maybe_end();
    }
    if (aborted_) return fail(s, aborted());
    arm(s);
  }

  // The first failure ends the other direction too.
  void fail(Side& s, IoError error) {
    s.error = std::move(error);
    s.done = true;
    if (!aborted_) {
      aborted_ = true;
      first_failure_ = &s;
      Side& o = other(s);
      if (o.busy) {
        o.cancel.emit(asio::cancellation_type::terminal);
      } else if (o.waiting) {
        boost::system::error_code ignored;
        o.tcp->cancel(ignored);
      }
    }
    maybe_end();
  }

  void maybe_end() {
    if (!up_.done || !down_.done || !done_) return;
    auto done = std::move(done_);
    if (first_failure_) {
      done(std::unexpected(net::ConnectorError::relay(std::move(*first_failure_->error))));
    } else {
      done(RelayTotals{up_.moved, down_.moved});
    }
  }

  static asio::awaitable<IoResult<Burst>> pass_prefix(Side* s) {
    Bytes prefix = std::move(s->prefix);
    auto r = co_await s->pass(prefix);
    if (!r) co_return std::unexpected(r.error());
    co_return Burst::Idle;
  }

  // A readable TCP source: reads that do not wait, until it runs dry.
  static asio::awaitable<IoResult<Burst>> drain(Side* s) {
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayChunk);
    for (;;) {
      const ssize_t n = ::recv(s->tcp->native_handle(), buffer.get(), kRelayChunk, MSG_DONTWAIT);
      if (n == 0) co_return co_await s->finish();
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) co_return Burst::Idle;
        if (errno == EINTR) continue;
        co_return std::unexpected(IoError::from_error_code(boost::system::error_code(errno, boost::system::system_category())));
      }
      auto r = co_await s->pass({buffer.get(), static_cast<std::size_t>(n)});
      if (!r) co_return std::unexpected(r.error());
    }
  }

  // Any other source, read until its end.
  static asio::awaitable<IoResult<Burst>> read_all(Side* s) {
    if (!s->prefix.empty()) {
      Bytes prefix = std::move(s->prefix);
      auto r = co_await s->pass(prefix);
      if (!r) co_return std::unexpected(r.error());
    }
    std::array<std::uint8_t, kRelaySmallChunk> small;
    std::unique_ptr<std::uint8_t[]> big;
    for (;;) {
      MutableByteView buffer = big ? MutableByteView(big.get(), kRelayChunk) : MutableByteView(small);
      auto n = co_await s->from->read(buffer);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return co_await s->finish();
      auto r = co_await s->pass(buffer.first(*n));
      if (!r) co_return std::unexpected(r.error());
      if (!big && *n == small.size()) {
        big = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayChunk);
      } else if (big && *n < small.size()) {
        big.reset();
      }
    }
  }

  asio::any_io_executor ex_;
  RelayDone done_;
  Side up_, down_;
  bool aborted_ = false;
  Side* first_failure_ = nullptr;
};

}  // namespace

asio::awaitable<RelayResult> relay_client_streams(net::ProxyStream& client, net::ProxyStream& upstream,
                                                  LocalProxyStats& stats, Bytes client_prefix) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(RelayResult)>(
      [&](auto handler) {
        auto run = std::make_shared<RelayRun>(ex, client, upstream, stats, std::move(client_prefix),
                                              RelayDone(std::move(handler)));
        run->start();
      },
      asio::use_awaitable);
}

void start_relay(const asio::any_io_executor& ex, net::ProxyStreamPtr client, net::ProxyStreamPtr upstream,
                 std::shared_ptr<LocalProxyStats> stats, Bytes client_prefix, RelayDone done) {
  auto run = std::make_shared<RelayRun>(ex, *client, *upstream, *stats, std::move(client_prefix), std::move(done));
  run->own_client = std::move(client);
  run->own_upstream = std::move(upstream);
  run->own_stats = std::move(stats);
  run->start();
}

}  // namespace quorb::proxy
