#include "proxy/relay.h"

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_stream.h"

namespace quorb::proxy {
namespace asio = boost::asio;

namespace {

struct Direction {
  net::ProxyStream& from;
  net::ProxyStream& to;
  std::atomic<std::uint64_t>* count_reads;   // bytes_up: counted as read from the client
  std::atomic<std::uint64_t>* count_writes;  // bytes_down: counted as written to the client
  std::uint64_t moved = 0;

  asio::awaitable<IoResult<void>> pass(ByteView chunk) {
    if (count_reads) {
      bump(*count_reads, chunk.size());
      moved += chunk.size();
    }
    while (!chunk.empty()) {
      auto n = co_await to.write(chunk);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
      if (count_writes) {
        bump(*count_writes, *n);
        moved += *n;
      }
      chunk = chunk.subspan(*n);
    }
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<std::uint64_t>> finish() {
    if (auto s = co_await to.shutdown(); !s) co_return std::unexpected(s.error());
    co_return moved;
  }

  asio::awaitable<IoResult<void>> pass_prefix(Bytes prefix) {
    if (prefix.empty()) co_return IoResult<void>{};
    co_return co_await pass(prefix);
  }

  // A TCP source: wait until it is readable, then drain it with
  // non-blocking reads into a buffer that lives only until it runs dry.
  asio::awaitable<IoResult<std::uint64_t>> run_tcp(asio::ip::tcp::socket& socket, Bytes prefix) {
    if (auto r = co_await pass_prefix(std::move(prefix)); !r) co_return std::unexpected(r.error());
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    for (;;) {
      auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return std::unexpected(IoError::from_error_code(wait_ec));
      auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayChunk);
      for (;;) {
        std::size_t n = socket.read_some(asio::buffer(buffer.get(), kRelayChunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::eof) co_return co_await finish();
        if (ec) co_return std::unexpected(IoError::from_error_code(ec));
        if (auto r = co_await pass({buffer.get(), n}); !r) co_return std::unexpected(r.error());
      }
    }
  }

  asio::awaitable<IoResult<std::uint64_t>> run_stream(Bytes prefix) {
    if (auto r = co_await pass_prefix(std::move(prefix)); !r) co_return std::unexpected(r.error());
    std::array<std::uint8_t, kRelaySmallChunk> small;
    std::unique_ptr<std::uint8_t[]> big;
    for (;;) {
      MutableByteView buffer = big ? MutableByteView(big.get(), kRelayChunk) : MutableByteView(small);
      auto n = co_await from.read(buffer);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return co_await finish();
      if (auto r = co_await pass(buffer.first(*n)); !r) co_return std::unexpected(r.error());
      if (!big && *n == small.size()) {
        big = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayChunk);
      } else if (big && *n < small.size()) {
        big.reset();
      }
    }
  }

  // One coroutine per direction for its whole life: readiness for TCP, reads otherwise.
  asio::awaitable<IoResult<std::uint64_t>> run(Bytes prefix) {
    if (auto* tcp = dynamic_cast<net::TcpStream*>(&from)) return run_tcp(tcp->socket(), std::move(prefix));
    return run_stream(std::move(prefix));
  }
};

// Cancels the other direction as soon as one fails.
struct OnFirstFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const IoResult<std::uint64_t>& r) const {
    return e || !r ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

IoResult<std::uint64_t> outcome(const std::exception_ptr& e, IoResult<std::uint64_t> r) {
  if (e) return io_fail(IoErrorKind::Other, "relay task failed");
  return r;
}

}  // namespace

asio::awaitable<net::ConnectorResult<RelayTotals>> relay_client_streams(net::ProxyStream& client,
                                                                       net::ProxyStream& upstream,
                                                                       LocalProxyStats& stats, Bytes client_prefix) {
  auto ex = co_await asio::this_coro::executor;
  Direction up{client, upstream, &stats.bytes_up, nullptr};
  Direction down{upstream, client, nullptr, &stats.bytes_down};
  auto [order, e_up, r_up, e_down, r_down] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, up.run(std::move(client_prefix)), asio::deferred),
          asio::co_spawn(ex, down.run(Bytes{}), asio::deferred))
          .async_wait(OnFirstFailure{}, asio::use_awaitable);
  auto first = outcome(e_up, std::move(r_up));
  auto second = outcome(e_down, std::move(r_down));
  if (order[0] == 1) std::swap(first, second);
  if (!first) co_return std::unexpected(net::ConnectorError::relay(first.error()));
  if (!second) co_return std::unexpected(net::ConnectorError::relay(second.error()));
  co_return RelayTotals{up.moved, down.moved};
}

}  // namespace quorb::proxy
