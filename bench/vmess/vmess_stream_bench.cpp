// VmessAuthStream throughput: one stream seals 8 KiB chunks into an in-memory
// pipe while a second stream opens them, on one thread. Compare the figure
// with the AEAD limit printed by compare_openssl_speed.sh.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/named_runtime.h"
#include "crypto/aead.h"
#include "net/pipe_stream.h"
#include "protocol/vmess/auth_stream.h"

namespace quorb::protocol::vmess {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The response header the reading stream expects.
Bytes sealed_header(const VmessHandshake& hs) {
  // Produces the response header the reader parses before any data. It has two AEAD seals appended
  // one after the other. The first seals a 2-byte big-endian length of 4 under the "Len" labels.
  // The second seals the 4-byte header whose first byte is response_auth. Each seal adds a 16-byte
  // tag, so the output is 18 + 20 = 38 bytes.
  Bytes out;
  auto seal = [&](std::string_view key_label, std::string_view iv_label, ByteView plain) {
    auto key = vmess_kdf(hs.response_key, {as_bytes(key_label)});
    auto iv = vmess_kdf(hs.response_iv, {as_bytes(iv_label)});
    // The KDF outputs are cut down to 16 bytes for the AES-128 key and to 12 bytes for the GCM
    // nonce.
    auto aead = crypto::Aead::create(crypto::AeadAlg::Aes128Gcm, ByteView(key).first(16));
    // `at` marks where this seal starts, so the second seal lands after the first instead of
    // overwriting it.
    std::size_t at = out.size();
    out.resize(at + plain.size() + 16);
    (void)aead->seal(ByteView(iv).first(12), {}, plain, MutableByteView(out).subspan(at));
  };
  const std::uint8_t plain[4] = {hs.response_auth, 0, 0, 0};
  const std::uint8_t len[2] = {0, 4};
  seal("AEAD Resp Header Len Key", "AEAD Resp Header Len IV", len);
  seal("AEAD Resp Header Key", "AEAD Resp Header IV", plain);
  return out;
}

void BM_VmessStreamSealOpen(benchmark::State& state) {
  // range(0) carries one of the VmessSecurity values registered at the bottom, so each run
  // measures one cipher choice.
  const VmessSecurity security(static_cast<VmessSecurity::Value>(state.range(0)));
  // Each iteration moves 64 MiB. The writer sends it in 64 write_all calls of 1 MiB, since out is
  // total / 64.
  const std::size_t total = 64 << 20;
  NamedRuntime rt("quorb-bench", 1);
  VmessSettings settings{"bench", {}, security};
  for (auto _ : state) {
    auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
      auto writer_hs = *vmess_build_tcp_request(settings, {{}, net::TargetAddress::ipv4({127, 0, 0, 1}), 80});
      // The reader copies the writer's handshake, then takes the writer's request key and IV as
      // its response key and IV. That makes its opening side match the writer's sealing side.
      VmessHandshake reader_hs = writer_hs;  // opens what the writer seals
      reader_hs.response_key = writer_hs.request_key;
      reader_hs.response_iv = writer_hs.request_iv;
      // With a 256 KiB pipe the writer stalls until the reader drains it. Both coroutines share
      // the one runtime thread.
      auto [a, b] = net::make_pipe_streams(256 * 1024);
      Bytes header = sealed_header(reader_hs);
      // The header goes onto the raw pipe end before it is wrapped, so the reader's stream finds
      // it first.
      if (!co_await net::write_all(*a, header)) co_return false;
      auto writer = std::move(*VmessAuthStream::create(std::move(a), writer_hs, security));
      auto reader = std::move(*VmessAuthStream::create(std::move(b), reader_hs, security));
      Bytes out(total / 64, 0x42), in(16384);
      auto write_side = [&]() -> asio::awaitable<bool> {
        for (std::size_t sent = 0; sent < total; sent += out.size())
          if (!co_await net::write_all(*writer, out)) co_return false;
        co_return true;
      };
      auto read_side = [&]() -> asio::awaitable<bool> {
        for (std::size_t got = 0; got < total;) {
          auto n = co_await reader->read(in);
          // An error, or end of stream before all bytes arrive, fails the iteration.
          if (!n || *n == 0) co_return false;
          got += *n;
        }
        co_return true;
      };
      // Runs both sides concurrently and waits for both results.
      auto [w, r] = co_await (write_side() && read_side());
      co_return w && r;
    }());
    if (!ok || !*ok) state.SkipWithError("stream failed");
  }
  // Counts payload bytes only, so the figure excludes the header and the per-chunk overhead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
// UseRealTime because the work runs inside the runtime's block_on; wall time is what reflects it.
BENCHMARK(BM_VmessStreamSealOpen)
    ->ArgName("security")
    ->Arg(VmessSecurity::Aes128Gcm)
    ->Arg(VmessSecurity::Chacha20Poly1305)
    ->Arg(VmessSecurity::None)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorb::protocol::vmess
