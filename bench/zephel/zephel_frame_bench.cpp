// Zephel frame cost against the HMAC it cannot avoid: 16 KiB StreamData
// frames sealed, handed over, decoded and verified, beside HMAC-SHA256 over
// the same bytes (twice: once to seal, once to verify; and once, for scale).
// Bytes per second of payload are comparable between the rows.
#include <benchmark/benchmark.h>

#include "crypto/hmac.h"
#include "protocol/zephel/session.h"

namespace quorb::protocol::zephel {
namespace {

constexpr std::size_t kPayload = 16384;

ZephelKey bench_key() {
  ZephelKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

ZephelFrame data_frame(std::uint64_t seq) {
  ZephelFrame f;
  f.key_id = 1;
  f.message_type = ZephelMessageType::StreamData;
  store_be64(f.nonce.data() + 4, seq);
  return f;
}

// The header a 16 KiB StreamData frame carries, and its body.
void BM_HmacOnly(benchmark::State& state) {
  const int passes = static_cast<int>(state.range(0));
  const ZephelKey key = bench_key();
  const Bytes header(48, 1);
  const Bytes body(8 + kPayload, 2);
  for (auto _ : state) {
    for (int i = 0; i < passes; ++i) {
      auto d = crypto::hmac(crypto::HashAlg::Sha256, key, {ByteView(header), ByteView(body)});
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_HmacOnly)->Arg(2)->Arg(1)->ArgName("passes");

// Codec calls only: encode under the key, the carrier's copy into the
// receive buffer, decode (no copy of the body), verify.
void BM_SealDecodeVerify(benchmark::State& state) {
  const ZephelKey key = bench_key();
  const Bytes payload(kPayload, 3);
  std::uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  ZephelRecvBuffer buf(2 * (kPayload + 256));
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto enc = zephel_encode_frame_parts(data_frame(seq++), {ByteView(id), ByteView(payload)}, key);
    buf.append(enc->bytes);
    auto f = zephel_decode_frame(buf);
    if (!f || !*f || !verify_frame_tag(**f, key)) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_SealDecodeVerify);

// The same through a session: flow control, sealing, the scheduler's slices,
// then decoding and process_inbound_frame on the receiving side.
void BM_SessionSealDecodeVerify(benchmark::State& state) {
  ZephelSessionLimits limits;
  ZephelSession tx(1, {}, limits);
  ZephelSession rx(1, {}, limits);
  (void)tx.activate(bench_key(), 0xffffffff, 0xffffffff);
  (void)rx.activate(bench_key(), 0xffffffff, 0xffffffff);
  tx.flow.open_stream(1, 0xffffffff, 0xffffffff);
  tx.streams[1] = {ZephelStreamState::Open, ZephelStreamKind::Tcp};
  const Bytes payload(kPayload, 3);
  ZephelRecvBuffer buf(2 * (kPayload + 256));
  for (auto _ : state) {
    tx.flow.stream(1)->send = tx.flow.session().send = 1ll << 40;
    if (!tx.queue_stream_data(1, payload)) state.SkipWithError("refused");
    for (ByteView s = tx.next_slice(); !s.empty(); s = tx.next_slice()) {
      buf.append(s);
      (void)tx.advance(s.size());
    }
    auto f = zephel_decode_frame(buf);
    auto in = rx.process_inbound_frame(std::move(**f));
    if (!in) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_SessionSealDecodeVerify);

}  // namespace
}  // namespace quorb::protocol::zephel
