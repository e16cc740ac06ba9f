// A download through one proxied stream and the heap held per idle stream,
// for an AnyTLS node or a Trojan-over-TLS node:
//   anytls_transfer_bench anytls|anytls-on-pool|trojan <node_port> <ca_cert> <password> <source_port> <bytes> <idle>
// anytls-on-pool reads the download on the pool's own thread instead of the
// caller's runtime: the cost of the session without the hand-off between
// threads (a measuring aid; callers never run there).
// The source (source-server.mjs) sends as many bytes as the decimal line it
// reads asks for; a connection that asks nothing stays idle. Prints one line:
//   <mode> bytes=<n> wall_s=<s> cpu_s=<s> mib_per_s=<x> cpu_s_per_gib=<x> switches=<n> pool_cpu_s=<s>
//   caller_cpu_s=<s> pool_runs=<n> caller_runs=<n> pool_preempted=<n> caller_preempted=<n> idle=<k>
//   heap_per_idle=<bytes>
// CPU is the whole process's (user + system), the pool's runtime included;
// switches counts its threads' context switches during the download;
// pool_cpu_s and caller_cpu_s split the download's CPU between the AnyTLS
// pool's thread and the caller's runtime (the scheduler's run time);
// pool_runs and caller_runs count the times each was scheduled in, the
// _preempted figures the times each lost the CPU while it could still run.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/named_runtime.h"
#include "base/timeout.h"
#include "connector/anytls_pool.h"
#include "connector/proxy_connector.h"
#include "../process_figures.h"

namespace {

using quorb::bench::cpu_seconds;
using quorb::bench::heap_in_use;

// Scheduler figures of this process's threads whose name starts with
// prefix: seconds on CPU, times scheduled in, and times taken off the CPU
// while runnable (preempted).
struct ThreadFigures {
  double cpu_s = 0;
  long runs = 0;
  long preempted = 0;
  ThreadFigures operator-(const ThreadFigures& o) const {
    return {cpu_s - o.cpu_s, runs - o.runs, preempted - o.preempted};
  }
};

ThreadFigures thread_figures(const std::string& prefix) {
  ThreadFigures total;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm.rfind(prefix, 0) != 0) continue;
    unsigned long long ns = 0, waited = 0, runs = 0;
    std::ifstream(task.path() / "schedstat") >> ns >> waited >> runs;
    total.cpu_s += static_cast<double>(ns) / 1e9;
    total.runs += static_cast<long>(runs);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total.preempted += std::atol(line.c_str() + 27);
    }
  }
  return total;
}

long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

namespace asio = boost::asio;
using namespace quorb;
using namespace quorb::connector;

asio::awaitable<std::uint64_t> download(const ProxyConnector* c, std::uint16_t source, std::uint64_t bytes) {
  auto stream = co_await c->connect_stream("127.0.0.1", source);
  if (!stream) {
    std::fprintf(stderr, "connect: %s\n", stream.error().to_string().c_str());
    co_return 0;
  }
  const std::string ask = std::to_string(bytes) + "\n";
  if (!co_await net::write_all(**stream, as_bytes(ask)) || !co_await (*stream)->flush()) co_return 0;
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t got = 0;
  while (got < bytes) {
    auto n = co_await (*stream)->read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  co_return got;
}

asio::awaitable<void> park(net::ProxyStream* s) {
  std::array<std::uint8_t, 512> buf;
  (void)co_await s->read(buf);
}

asio::awaitable<std::vector<net::ProxyStreamPtr>> open_idle(const ProxyConnector* c, std::uint16_t source,
                                                            std::size_t count) {
  std::vector<net::ProxyStreamPtr> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto s = co_await c->connect_stream("127.0.0.1", source);
    if (!s) {
      std::fprintf(stderr, "idle connect %zu: %s\n", i, s.error().to_string().c_str());
      break;
    }
    out.push_back(std::move(*s));
    asio::co_spawn(co_await asio::this_coro::executor, park(out.back().get()), asio::detached);
  }
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s anytls|anytls-on-pool|trojan <node_port> <ca_cert> <password> <source_port> <bytes> <idle>\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const bool anytls = mode.starts_with("anytls");
  const auto node_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const std::string ca = argv[3], password = argv[4];
  const auto source = static_cast<std::uint16_t>(std::atoi(argv[5]));
  const std::uint64_t bytes = std::strtoull(argv[6], nullptr, 10);
  const std::size_t idle = std::strtoull(argv[7], nullptr, 10);

  OutboundKind kind;
  if (anytls) {
    kind = AnyTlsKind{password, "localhost", std::nullopt, ca, false};
  } else {
    TrojanTransportConfig t;
    t.tls_enabled = true;
    t.tls_sni = "localhost";
    t.ca_cert_path = ca;
    kind = TrojanKind{password, t};
  }
  NamedRuntime rt("anytls-bench", 1);
  {
    ProxyConnector c("bench", ProxyConnectorConfig{"127.0.0.1", kind, node_port});
    // The session (AnyTLS) is made before the clock starts.
    if (anytls) (void)rt.block_on(download(&c, source, 1));
    NamedRuntime& reader = mode == "anytls-on-pool" ? c.anytls_pool().value()->runtime() : rt;

    const double cpu0 = cpu_seconds();
    const long switches0 = context_switches();
    const auto pool0 = thread_figures("quorb-anytls-po"), caller0 = thread_figures("anytls-bench");
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t got = reader.block_on(download(&c, source, bytes)).value_or(0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const long switches = context_switches() - switches0;
    const auto pool = thread_figures("quorb-anytls-po") - pool0;
    const auto caller = thread_figures("anytls-bench") - caller0;
    if (got != bytes) {
      std::fprintf(stderr, "download ended after %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                   static_cast<unsigned long long>(bytes));
      return 1;
    }
    malloc_trim(0);
    const std::int64_t heap0 = heap_in_use();
    auto streams = rt.block_on(open_idle(&c, source, idle)).value_or(std::vector<net::ProxyStreamPtr>{});
    (void)rt.block_on(sleep_for(std::chrono::milliseconds(500)));  // the node answers every open
    const std::int64_t heap1 = heap_in_use();
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
    std::printf("%s bytes=%llu wall_s=%.3f cpu_s=%.3f mib_per_s=%.1f cpu_s_per_gib=%.3f switches=%ld "
                "pool_cpu_s=%.3f caller_cpu_s=%.3f pool_runs=%ld caller_runs=%ld pool_preempted=%ld "
                "caller_preempted=%ld idle=%zu heap_per_idle=%lld\n",
                mode.c_str(), static_cast<unsigned long long>(bytes), wall, cpu,
                static_cast<double>(bytes) / (1024.0 * 1024) / wall, cpu / gib, switches, pool.cpu_s, caller.cpu_s,
                pool.runs, caller.runs, pool.preempted, caller.preempted, streams.size(),
                streams.empty() ? 0LL : static_cast<long long>((heap1 - heap0) / static_cast<std::int64_t>(streams.size())));
    // Parked reads still refer to the streams: leave without tearing down.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}
