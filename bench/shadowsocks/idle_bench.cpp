// Heap bytes an idle ShadowsocksStream holds: 100 pairs of streams over
// in-memory pipes (the sending salt of each read by the other as its
// response salt) carry 1 MiB each way in 16 KiB writes, then every stream
// waits in a read with a 512-byte buffer. The same is done over the bare
// pipes; the difference per stream is what the stream holds (its state, the
// AEAD contexts, buffers and the frame of its waiting read). "fresh" pairs
// wait without having carried data.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/pipe_stream.h"
#include "protocol/shadowsocks/stream.h"

namespace {

namespace asio = boost::asio;
namespace ss = quorb::protocol::shadowsocks;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kPairs = 100;
constexpr std::size_t kWrite = 16384;
constexpr std::size_t kEachWay = 1 << 20;

std::int64_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

enum class Kind { Pipe, Fresh, Used };

asio::awaitable<void> write_blocks(quorb::net::ProxyStream& s) {
  const quorb::Bytes block(kWrite, 0x5a);
  for (std::size_t sent = 0; sent < kEachWay; sent += kWrite) (void)co_await quorb::net::write_all(s, block);
}

asio::awaitable<void> read_blocks(quorb::net::ProxyStream& s) {
  std::vector<std::uint8_t> buf(kWrite);
  for (std::size_t got = 0; got < kEachWay;) got += (co_await s.read(buf)).value();
}

asio::awaitable<void> park(quorb::net::ProxyStream& s) {
  std::array<std::uint8_t, 512> buf;
  (void)co_await s.read(buf);
}

struct Pair {
  quorb::net::ProxyStreamPtr x, y;
};

asio::awaitable<Pair> make_pair(Kind kind) {
  auto [a, b] = quorb::net::make_pipe_streams(1 << 16);
  if (kind == Kind::Pipe) co_return Pair{std::move(a), std::move(b)};
  const ss::ShadowsocksClientConfig config{"bench", {"bench", "bench-password", ss::ShadowsocksCipher::Aes128Gcm},
                                          std::nullopt};
  auto sx = ss::ShadowsocksTcpState::new_client(config).value();
  auto sy = ss::ShadowsocksTcpState::new_client(config).value();
  // Each reads the other's sending salt as its response salt.
  const quorb::Bytes salt_x(sx.salt().begin(), sx.salt().end());
  const quorb::Bytes salt_y(sy.salt().begin(), sy.salt().end());
  (void)co_await quorb::net::write_all(*a, salt_x);
  (void)co_await quorb::net::write_all(*b, salt_y);
  co_return Pair{std::make_unique<ss::ShadowsocksStream>(std::move(a), std::move(sx)),
                 std::make_unique<ss::ShadowsocksStream>(std::move(b), std::move(sy))};
}

asio::awaitable<void> scenario(Kind kind, std::int64_t* held) {
  const std::int64_t before = heap_in_use();
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < kPairs; ++i) {
    pairs.push_back(co_await make_pair(kind));
    Pair& p = pairs.back();
    if (kind != Kind::Fresh) co_await (write_blocks(*p.x) && read_blocks(*p.y) && write_blocks(*p.y) && read_blocks(*p.x));
  }
  auto ex = co_await asio::this_coro::executor;
  for (Pair& p : pairs) {
    asio::co_spawn(ex, park(*p.x), asio::detached);
    asio::co_spawn(ex, park(*p.y), asio::detached);
  }
  for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  *held = heap_in_use() - before;
  for (Pair& p : pairs) {
    (void)co_await p.x->shutdown();
    (void)co_await p.y->shutdown();
  }
  for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
}

std::int64_t held_by(Kind kind) {
  asio::io_context ctx;
  std::int64_t held = 0;
  asio::co_spawn(ctx, scenario(kind, &held), asio::detached);
  ctx.run();
  return held;
}

void BM_IdleStream(benchmark::State& bench, Kind kind) {
  (void)held_by(Kind::Used);  // warms caches and pools
  std::int64_t per_stream = 0;
  for (auto _ : bench) per_stream = (held_by(kind) - held_by(Kind::Pipe)) / static_cast<std::int64_t>(2 * kPairs);
  bench.counters["bytes_per_stream"] = static_cast<double>(per_stream);
}

BENCHMARK_CAPTURE(BM_IdleStream, fresh, Kind::Fresh)->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleStream, after_1MiB_each_way, Kind::Used)->Iterations(1);

}  // namespace
