// StreamData JSON of 16 KiB payloads: the direct writer and reader against
// the typed-record path on the same bytes, with a TLS record seal and open of
// the same payload beside them.
#include <benchmark/benchmark.h>

#include <optional>

#include "protocol/coilpath/messages.h"
#include "protocol/coilpath/messages_testing.h"
#include "tls/key_schedule.h"
#include "tls/record.h"

namespace {

using namespace quorb;
using namespace quorb::protocol::coilpath;

// Every benchmark in this file reports throughput in payload bytes, so the JSON, typed-record and
// TLS figures share one unit even though the JSON text is larger than the payload.
constexpr std::size_t kPayload = 16384;

Bytes payload() {
  Bytes p(kPayload);
  // Byte i is (i * 131 + i / 7) taken mod 256: for i = 8 that is 1048 + 1 = 1049, stored as 25.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  return p;
}

void BM_StreamDataEncodeDirect(benchmark::State& state) {
  const Bytes p = payload();
  // DoNotOptimize keeps the returned JSON from being discarded, so each round pays for the full
  // encode.
  for (auto _ : state) benchmark::DoNotOptimize(stream_data_json(1, 2, p));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_StreamDataEncodeDirect);

void BM_StreamDataEncodeTypedRecord(benchmark::State& state) {
  const StreamData msg{1, 2, payload()};
  for (auto _ : state) benchmark::DoNotOptimize(stream_data_json_generic(msg));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_StreamDataEncodeTypedRecord);

// The JSON is built once before the loop, so only parsing is timed here and in the typed-record
// decode below.
void BM_StreamDataDecodeDirect(benchmark::State& state) {
  const Bytes json = stream_data_json(1, 2, payload());
  for (auto _ : state) benchmark::DoNotOptimize(parse_stream_data(json));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_StreamDataDecodeDirect);

void BM_StreamDataDecodeTypedRecord(benchmark::State& state) {
  const Bytes json = stream_data_json(1, 2, payload());
  for (auto _ : state) benchmark::DoNotOptimize(parse_stream_data_generic(json));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_StreamDataDecodeTypedRecord);

const tls::Tls13Suite& aes128() { return *tls::find_tls13_suite(0x1301); }

void BM_TlsRecordSeal(benchmark::State& state) {
  auto p = tls::RecordProtection::create(aes128(), Bytes(32, 7));
  const Bytes data = payload();
  Bytes out;
  // Reserved once and cleared each round, so after the first seal the timed loop does not
  // reallocate the output.
  out.reserve(kPayload + 64);
  for (auto _ : state) {
    out.clear();
    (void)p->seal(tls::ContentType::ApplicationData, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_TlsRecordSeal);

// Opening works in place: each round copies a sealed record back first.
void BM_TlsRecordOpen(benchmark::State& state) {
  constexpr std::size_t kBatch = 64;
  std::vector<Bytes> wires(kBatch);
  const Bytes data = payload();
  // Room for the payload, one inner content-type byte and a 16-byte tag, which is the size of a
  // sealed body after its 5-byte header.
  Bytes body(kPayload + 1 + 16);
  // Starting at kBatch makes the very first round build the batch.
  std::size_t i = kBatch;
  std::optional<tls::RecordProtection> r;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      auto w = tls::RecordProtection::create(aes128(), Bytes(32, 7));
      // The sealer and the opener are made afresh from the same secret for every batch, so the
      // opener meets the records in the same order and count in which they were sealed.
      r.emplace(std::move(*tls::RecordProtection::create(aes128(), Bytes(32, 7))));
      for (auto& wire : wires) {
        wire.clear();
        (void)w->seal(tls::ContentType::ApplicationData, data, wire);
      }
      i = 0;
      state.ResumeTiming();
    }
    const Bytes& wire = wires[i++];
    // Skips the 5-byte record header, which is handed to open separately; the wire copies stay
    // untouched, so one batch serves 64 rounds.
    std::copy(wire.begin() + 5, wire.end(), body.begin());
    benchmark::DoNotOptimize(r->open(ByteView(wire).first(5), body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_TlsRecordOpen);

}  // namespace
