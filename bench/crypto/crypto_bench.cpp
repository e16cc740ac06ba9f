// Throughput of the crypto kit: AEAD records, BLAKE3, ML-KEM-768.
#include <benchmark/benchmark.h>

#include "crypto/aead.h"
#include "crypto/blake3.h"
#include "crypto/mlkem768.h"

namespace quorb::crypto {
namespace {

// Seals 16 KiB records in place with one key, a new nonce per record.
void BM_AeadSeal(benchmark::State& state) {
  // The arguments come from the Args lists below: range(0) is the AeadAlg cast to int, range(1)
  // the record length in bytes.
  const auto alg = static_cast<AeadAlg>(state.range(0));
  const std::size_t record = static_cast<std::size_t>(state.range(1));
  Bytes key(aead_key_size(alg), 7);
  auto aead = Aead::create(alg, key);
  // Sized for the record plus its tag: the first record bytes are the input and the whole buffer
  // is the output.
  Bytes buf(record + kAeadTagSize, 1);
  Bytes nonce(kAeadNonceSize, 0);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // The counter is written big-endian from byte 4 on, and the leading bytes stay zero; because
    // it is incremented first, the first round uses 1 and no two rounds share a nonce.
    store_be64(nonce.data() + 4, ++counter);
    auto n = aead->seal(nonce, {}, ByteView(buf).first(record), buf);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record));
}
BENCHMARK(BM_AeadSeal)
    ->ArgNames({"alg", "bytes"})
    ->Args({static_cast<int>(AeadAlg::Aes128Gcm), 16384})
    ->Args({static_cast<int>(AeadAlg::Aes256Gcm), 16384})
    ->Args({static_cast<int>(AeadAlg::Chacha20Poly1305), 16384});

void BM_AeadOpen(benchmark::State& state) {
  const auto alg = static_cast<AeadAlg>(state.range(0));
  const std::size_t record = static_cast<std::size_t>(state.range(1));
  auto aead = Aead::create(alg, Bytes(aead_key_size(alg), 7));
  Bytes sealed(record + kAeadTagSize), out(record);
  const Bytes nonce(kAeadNonceSize, 3);
  (void)aead->seal(nonce, {}, Bytes(record, 1), sealed);
  for (auto _ : state) {
    auto n = aead->open(nonce, {}, sealed, out);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record));
}
BENCHMARK(BM_AeadOpen)
    ->ArgNames({"alg", "bytes"})
    ->Args({static_cast<int>(AeadAlg::Aes128Gcm), 16384})
    ->Args({static_cast<int>(AeadAlg::Chacha20Poly1305), 16384});

void BM_Blake3(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    // A fresh hasher each round, so setup and finalization are timed with the hashing, at every
    // size from 64 bytes to 1 MiB.
    Blake3 h;
    h.update(data);
    h.finalize(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20);

void BM_MlKem768Keygen(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = mlkem768_keygen();
    benchmark::DoNotOptimize(kp.encaps_key);
  }
  // Counts operations rather than bytes, so results read as key pairs per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MlKem768Keygen);

void BM_MlKem768Encaps(benchmark::State& state) {
  // One key pair is made outside the loop; only encapsulation is timed.
  const auto kp = mlkem768_keygen();
  for (auto _ : state) {
    auto e = mlkem768_encaps(kp.encaps_key);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  const auto kp = mlkem768_keygen();
  // Decapsulation reuses this one ciphertext in every round.
  const auto e = mlkem768_encaps(kp.encaps_key);
  for (auto _ : state) {
    auto k = mlkem768_decaps(kp.decaps_key, e->ciphertext);
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MlKem768Decaps);

}  // namespace
}  // namespace quorb::crypto

// Provides main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
