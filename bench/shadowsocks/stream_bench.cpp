// Seal and open throughput of ShadowsocksStream over an in-memory pipe with
// 16 KiB writes: one stream seals, a second one with the same key opens.
// Compare with `openssl speed -evp aes-128-gcm` (compare.sh): every byte is
// sealed once and opened once.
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

constexpr std::size_t kWrite = 16384;
constexpr std::size_t kPerRun = 64 << 20;

ss::ShadowsocksClientConfig config_for(ss::ShadowsocksCipher cipher) {
  std::string password = "bench-password";
  if (cipher.family() == ss::ShadowsocksFamily::Aead2022)
    password = quorb::base64_encode(quorb::Bytes(cipher.key_len(), 7));
  return {"bench", {"bench", password, cipher}, std::nullopt};
}

void BM_SealOpen(benchmark::State& bench, ss::ShadowsocksCipher::Value value) {
  const ss::ShadowsocksCipher cipher = value;
  if (cipher.family() != ss::ShadowsocksFamily::Aead) {
    bench.SkipWithError("the opening side reads the AEAD response form");
    return;
  }
  const auto config = config_for(cipher);
  const quorb::Bytes block(kWrite, 0x5a);
  for (auto _ : bench) {
    asio::io_context ctx;
    auto [a, b] = quorb::net::make_pipe_streams(1 << 20);
    auto sender_state = ss::ShadowsocksTcpState::new_client(config).value();
    // The receiver reads the sender's salt as a response salt: same key.
    quorb::Bytes salt(sender_state.salt().begin(), sender_state.salt().end());
    auto receiver_state = ss::ShadowsocksTcpState::new_client(config).value();
    ss::ShadowsocksStream receiver(std::move(b), std::move(receiver_state));
    asio::co_spawn(ctx, [&, a = std::move(a)]() mutable -> asio::awaitable<void> {
      (void)co_await quorb::net::write_all(*a, salt);
      ss::ShadowsocksStream sender(std::move(a), std::move(sender_state));
      auto writer = [&]() -> asio::awaitable<void> {
        for (std::size_t sent = 0; sent < kPerRun; sent += kWrite) (void)co_await quorb::net::write_all(sender, block);
      };
      auto reader = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(kWrite);
        for (std::size_t got = 0; got < kPerRun;) got += (co_await receiver.read(buf)).value();
      };
      co_await (writer() && reader());
    }, asio::detached);
    ctx.run();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kPerRun));
}

// The ceiling: the same AEAD sealing and opening 16 KiB records, no stream.
void BM_AeadOnly(benchmark::State& bench, quorb::crypto::AeadAlg alg) {
  const quorb::Bytes key(quorb::crypto::aead_key_size(alg), 3);
  auto aead = quorb::crypto::Aead::create(alg, key).value();
  std::array<std::uint8_t, 12> nonce{};
  quorb::Bytes plain(kWrite, 0x5a), sealed(kWrite + 16), opened(kWrite);
  for (auto _ : bench) {
    (void)aead.seal(nonce, {}, plain, sealed).value();
    (void)aead.open(nonce, {}, sealed, opened).value();
    benchmark::DoNotOptimize(opened.data());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kWrite));
}

BENCHMARK_CAPTURE(BM_AeadOnly, aes_128_gcm, quorb::crypto::AeadAlg::Aes128Gcm);
BENCHMARK_CAPTURE(BM_AeadOnly, aes_256_gcm, quorb::crypto::AeadAlg::Aes256Gcm);
BENCHMARK_CAPTURE(BM_AeadOnly, chacha20_poly1305, quorb::crypto::AeadAlg::Chacha20Poly1305);
BENCHMARK_CAPTURE(BM_SealOpen, aes_128_gcm, ss::ShadowsocksCipher::Aes128Gcm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SealOpen, aes_256_gcm, ss::ShadowsocksCipher::Aes256Gcm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SealOpen, chacha20_ietf_poly1305, ss::ShadowsocksCipher::Chacha20IetfPoly1305)
    ->Unit(benchmark::kMillisecond);

}  // namespace
