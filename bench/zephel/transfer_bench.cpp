// Downloads through Zephel streams from the stand-in's "source.ctl" target,
// and the heap held per idle stream:
//   zephel_transfer_bench mux|single <node_port> <ca_cert> <psk_hex> <streams> <mib_per_stream> <idle>
// mux: all streams (and the idle ones) on one connector, so one session per
// 32 streams; single: a connector, hence a session and a TCP connection, per
// stream. Prints one line:
//   <mode> streams=<n> bytes=<n> wall_s=<s> cpu_s=<s> mib_per_s=<x> cpu_s_per_gib=<x> idle=<k> heap_per_idle=<bytes>
// CPU is the whole process's (user + system).
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/named_runtime.h"
#include "base/timeout.h"
#include "connector/proxy_connector.h"
#include "../process_figures.h"

namespace {

using quorb::bench::cpu_seconds;
using quorb::bench::heap_in_use;

namespace asio = boost::asio;
using namespace quorb;
using namespace quorb::connector;

// Opens one stream to "source.ctl", passing the MiB count in the port argument, and reads 64 KiB
// at a time until an error or end of stream. A failed connect returns 0, which later fails the got
// == want check.
asio::awaitable<std::uint64_t> download(const ProxyConnector* c, unsigned mib) {
  auto stream = co_await c->connect_stream("source.ctl", static_cast<std::uint16_t>(mib));
  if (!stream) {
    std::fprintf(stderr, "connect: %s\n", stream.error().to_string().c_str());
    co_return 0;
  }
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t got = 0;
  for (;;) {
    auto n = co_await (*stream)->read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  co_return got;
}

// The stream is returned unread and is held open by the caller. A nullptr stops the idle loop.
asio::awaitable<net::ProxyStreamPtr> open_idle(const ProxyConnector* c) {
  auto s = co_await c->connect_stream("echo.ctl", 1);
  if (!s) {
    std::fprintf(stderr, "idle connect: %s\n", s.error().to_string().c_str());
    co_return nullptr;
  }
  co_return std::move(*s);
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly seven arguments are required; anything else prints usage and exits with 2.
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s mux|single <node_port> <ca_cert> <psk_hex> <streams> <mib_per_stream> <idle>\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto node_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  ZephelKind kind;
  kind.psk = *hex_decode(argv[4]);
  // The authority uses the port text exactly as typed, while node_port is its parsed number.
  kind.carrier_authority = "localhost:" + std::string(argv[2]);
  kind.ca_cert_path = argv[3];
  const int streams = std::atoi(argv[5]);
  const unsigned mib = static_cast<unsigned>(std::atoi(argv[6]));
  const std::size_t idle = std::strtoull(argv[7], nullptr, 10);
  const bool mux = mode == "mux";

  proxy_stream_logger()->set_level(spdlog::level::warn);
  NamedRuntime rt("zephel-bench", 2);
  std::vector<std::unique_ptr<ProxyConnector>> connectors;
  // mux builds one connector shared by every download; single builds one per stream.
  for (int i = 0; i < (mux ? 1 : streams); ++i)
    connectors.push_back(std::make_unique<ProxyConnector>("bench", ProxyConnectorConfig{"127.0.0.1", kind, node_port}));

  // The clocks start after the connectors are built. Stream connects happen inside download, so
  // they count.
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::uint64_t>> done;
  for (int i = 0; i < streams; ++i)
    done.push_back(asio::co_spawn(rt.executor(), download(connectors[mux ? 0 : i].get(), mib), asio::use_future));
  std::uint64_t got = 0;
  for (auto& f : done) got += f.get();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  // Expected total: mib × 1 MiB × streams. For example, 4 streams of 16 MiB give 67108864.
  const std::uint64_t want = std::uint64_t{mib} * 1048576 * static_cast<unsigned>(streams);
  if (got != want) {
    std::fprintf(stderr, "downloads ended after %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(want));
    return 1;
  }

  // Idle streams: on the one connector (mux), or one connector each (single).
  connectors.resize(mux ? 1 : 0);
  (void)rt.block_on(sleep_for(std::chrono::milliseconds(200)));
  // Dropping the per-stream connectors, waiting, then trimming returns freed heap before heap0 is
  // read. Idle growth is then measured from a settled baseline.
  malloc_trim(0);
  const std::int64_t heap0 = heap_in_use();
  std::vector<net::ProxyStreamPtr> held;
  for (std::size_t i = 0; i < idle; ++i) {
    // In single mode each idle stream brings its own connector, so its session and connection
    // count in the heap figure.
    if (!mux) connectors.push_back(std::make_unique<ProxyConnector>("idle", ProxyConnectorConfig{"127.0.0.1", kind, node_port}));
    auto s = rt.block_on(open_idle(connectors.back().get()));
    // The first failed open ends the loop; the average divides only by the streams actually held.
    if (!s || !*s) break;
    held.push_back(std::move(*s));
  }
  (void)rt.block_on(sleep_for(std::chrono::milliseconds(300)));
  // Read after a 300 ms settle, with every idle stream still open.
  const std::int64_t heap1 = heap_in_use();
  const double gib = static_cast<double>(want) / (1024.0 * 1024 * 1024);
  // mib_per_s is want / MiB / wall, and cpu_s_per_gib is process CPU over want in GiB.
  // heap_per_idle is (heap1 − heap0) / held, or 0 when none were held.
  std::printf("%s streams=%d bytes=%llu wall_s=%.3f cpu_s=%.3f mib_per_s=%.1f cpu_s_per_gib=%.3f idle=%zu heap_per_idle=%lld\n",
              mode.c_str(), streams, static_cast<unsigned long long>(want), wall, cpu,
              static_cast<double>(want) / (1024.0 * 1024) / wall, cpu / gib, held.size(),
              held.empty() ? 0LL : static_cast<long long>((heap1 - heap0) / static_cast<std::int64_t>(held.size())));
  // The flush is required because _Exit below does not flush stdio buffers.
  std::fflush(stdout);
  // _Exit runs no destructors or atexit handlers, so held streams, connectors and the runtime are
  // not torn down before exit.
  std::_Exit(0);
}
