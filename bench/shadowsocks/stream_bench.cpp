// Seal and open throughput of ShadowsocksStream with 16 KiB writes, beside
// the AEAD alone. Every figure counts plaintext bytes per second:
//   AeadSeal    one 16 KiB record sealed: what `openssl speed -evp` measures
//   AeadRecord  one 16 KiB record sealed and opened: the ceiling of a stream
//               that seals and opens every byte (about half of AeadSeal)
//   AeadChunks  the records a 16 KiB write makes in the AEAD family (length
//               and payload of a 16256-byte and of a 128-byte chunk), sealed
//               and opened: the ceiling with the chunk-size rule
//   Stream      16 KiB writes to a stream over an in-memory pipe, opened by a
//               second stream reading 16 KiB at a time
// compare.sh prints the ratios against `openssl speed`.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "net/pipe_stream.h"
#include "protocol/shadowsocks/stream.h"

namespace {

namespace asio = boost::asio;
namespace ss = quorb::protocol::shadowsocks;
using namespace asio::experimental::awaitable_operators;
using quorb::crypto::AeadAlg;

constexpr std::size_t kWrite = 16384;
constexpr std::size_t kPerRun = 64 << 20;

ss::ShadowsocksClientConfig config_for(ss::ShadowsocksCipher cipher) {
  return {"bench", {"bench", "bench-password", cipher}, std::nullopt};
}

asio::awaitable<void> write_blocks(ss::ShadowsocksStream& sender, std::size_t total) {
  const quorb::Bytes block(kWrite, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += kWrite) (void)co_await quorb::net::write_all(sender, block);
}

asio::awaitable<void> read_blocks(ss::ShadowsocksStream& receiver, std::size_t total) {
  std::vector<std::uint8_t> buf(kWrite);
  for (std::size_t got = 0; got < total;) got += (co_await receiver.read(buf)).value();
}

asio::awaitable<void> transfer(quorb::net::ProxyStreamPtr a, ss::ShadowsocksTcpState sender_state,
                               ss::ShadowsocksStream& receiver) {
  // The receiver reads the sender's salt as a response salt: same key.
  const quorb::Bytes salt(sender_state.salt().begin(), sender_state.salt().end());
  (void)co_await quorb::net::write_all(*a, salt);
  ss::ShadowsocksStream sender(std::move(a), std::move(sender_state));
  co_await (write_blocks(sender, kPerRun) && read_blocks(receiver, kPerRun));
}

void BM_Stream(benchmark::State& bench, ss::ShadowsocksCipher::Value value) {
  const auto config = config_for(value);
  for (auto _ : bench) {
    asio::io_context ctx;
    auto [a, b] = quorb::net::make_pipe_streams(1 << 20);
    auto sender_state = ss::ShadowsocksTcpState::new_client(config).value();
    ss::ShadowsocksStream receiver(std::move(b), ss::ShadowsocksTcpState::new_client(config).value());
    asio::co_spawn(ctx, transfer(std::move(a), std::move(sender_state), receiver), asio::detached);
    ctx.run();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kPerRun));
}

struct AeadBench {
  explicit AeadBench(AeadAlg alg)
      : aead(quorb::crypto::Aead::create(alg, quorb::Bytes(quorb::crypto::aead_key_size(alg), 3)).value()),
        plain(kWrite, 0x5a), sealed(kWrite + 16), opened(kWrite) {}
  void seal(std::size_t n) { (void)aead.seal(nonce, {}, quorb::ByteView(plain).first(n), sealed).value(); }
  void open(std::size_t n) {
    (void)aead.open(nonce, {}, quorb::ByteView(sealed).first(n + 16), opened).value();
    benchmark::DoNotOptimize(opened.data());
  }
  quorb::crypto::Aead aead;
  std::array<std::uint8_t, 12> nonce{};
  quorb::Bytes plain, sealed, opened;
};

void BM_AeadSeal(benchmark::State& bench, AeadAlg alg) {
  AeadBench a(alg);
  for (auto _ : bench) a.seal(kWrite);
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kWrite));
}

void BM_AeadRecord(benchmark::State& bench, AeadAlg alg) {
  AeadBench a(alg);
  for (auto _ : bench) {
    a.seal(kWrite);
    a.open(kWrite);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kWrite));
}

void BM_AeadChunks(benchmark::State& bench, AeadAlg alg) {
  AeadBench a(alg);
  for (auto _ : bench) {
    for (std::size_t n : {std::size_t{2}, ss::kAeadChunkCut, std::size_t{2}, kWrite - ss::kAeadChunkCut}) {
      a.seal(n);
      a.open(n);
    }
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kWrite));
}

#define QUORB_SS_BENCH(name, alg, cipher)                         \
  BENCHMARK_CAPTURE(BM_AeadSeal, name, AeadAlg::alg);             \
  BENCHMARK_CAPTURE(BM_AeadRecord, name, AeadAlg::alg);           \
  BENCHMARK_CAPTURE(BM_AeadChunks, name, AeadAlg::alg);           \
  BENCHMARK_CAPTURE(BM_Stream, name, ss::ShadowsocksCipher::cipher)->Unit(benchmark::kMillisecond);

QUORB_SS_BENCH(aes_128_gcm, Aes128Gcm, Aes128Gcm)
QUORB_SS_BENCH(aes_256_gcm, Aes256Gcm, Aes256Gcm)
QUORB_SS_BENCH(chacha20_poly1305, Chacha20Poly1305, Chacha20IetfPoly1305)

}  // namespace
