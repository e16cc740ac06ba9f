// The client's TUN exports on the per-packet path, and iperf3 through them.
//   client_tun_bench [benchmark flags]
//     ns per quorb_tun_feed_packet and quorb_tun_poll_response with 1500-byte
//     packets on a client whose engine runs.
//   client_tun_bench iperf [SECONDS [RUNS [PUMP]]]
//     iperf3 through the rig's TUN pumped by the C test program (feed and
//     poll, direct mode) beside iperf3 over plain loopback TCP, at MTU 9000
//     and 1500, on a plain TUN and on one with vnet headers and offloads,
//     with the program's CPU seconds per GiB carried (root: it makes
//     network namespaces). RUNS (default 1) repeats each setting; PUMP
//     names another build of the C program (with LD_LIBRARY_PATH set to its
//     libquorb.so, for a side-by-side of two builds). QUORB_BENCH_ONLY=9000,
//     1500, 9000o or 1500o runs that one setting. QUORB_BENCH_CC sets the
//     kernel TCP's congestion control (in the bench's namespaces only).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ffi/client.h"
#include "quorb/quorb.h"
#include "support/engine_inside.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/rig/tun_rig.h"
#include "support/temp_dir.h"

namespace {

using namespace quorb;

constexpr char kDirectClient[] =
    R"({"tag":"b","server_addr":"127.0.0.1","server_port":9,"protocol":"ss","cipher":"aes-128-gcm",)"
    R"("password":"x","proxy_mode":"direct"})";

QuorbClient* running_client() {
  QuorbClient* c = quorb_client_create(kDirectClient);
  if (!c || quorb_tun_start(c, nullptr) != 0) {
    std::fprintf(stderr, "start failed: %s\n", quorb_last_error());
    std::exit(1);
  }
  return c;
}

// A 1500-byte IPv4 UDP packet to a port nothing answers (the engine drops it
// after its checks).
Bytes udp_packet() {
  Bytes p(1500, 0);
  p[0] = 0x45;
  p[2] = 1500 >> 8;
  p[3] = 1500 & 0xff;
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {198, 51, 100, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[21] = 9;
  p[23] = 9;
  p[24] = (1480 >> 8);
  p[25] = 1480 & 0xff;
  return p;
}

// Arg 1: another thread polls the same client all the while, as an app's
// writer thread does.
void BM_FeedPacket(benchmark::State& state) {
  QuorbClient* c = running_client();
  const Bytes p = udp_packet();
  std::atomic<bool> done{false};
  std::thread poller;
  if (state.range(0) == 1) {
    poller = std::thread([&] {
      std::vector<std::uint8_t> buf(65536);
      std::size_t len = 0;
      while (!done.load(std::memory_order_relaxed)) (void)quorb_tun_poll_response(c, buf.data(), buf.size(), &len);
    });
  }
  std::int64_t full = 0;
  for (auto _ : state) {
    const int r = quorb_tun_feed_packet(c, p.data(), p.size());
    if (r == -2) ++full;
    benchmark::DoNotOptimize(r);
  }
  done = true;
  if (poller.joinable()) poller.join();
  state.counters["refused_full"] = static_cast<double>(full);
  quorb_client_destroy(c);
}
BENCHMARK(BM_FeedPacket)->Arg(0)->Arg(1)->UseRealTime();

// Polls a running client whose response queue the benchmark fills itself
// (refilled outside the timed part).
void BM_PollResponse(benchmark::State& state) {
  QuorbClient* c = running_client();
  auto queues = tun::TunPacketQueues::make();
  {
    std::lock_guard slot(c->tun.mutex);
    tun::QueuedTunTestAccess{*c->tun.running}.responses() = std::move(queues.response.receiver);
  }
  const Bytes p = udp_packet();
  std::vector<std::uint8_t> buf(65536);
  std::size_t len = 0;
  std::size_t left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      for (std::size_t i = 0; i < tun::kPacketQueueCapacity; ++i) {
        Bytes copy = p;
        (void)queues.response.sender.try_send(copy);
      }
      left = tun::kPacketQueueCapacity;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(quorb_tun_poll_response(c, buf.data(), buf.size(), &len));
    --left;
  }
  quorb_client_destroy(c);
}
BENCHMARK(BM_PollResponse);

// ---- iperf3 ----

double iperf_gbps(const std::vector<std::string>& argv, double* gib) {
  auto r = test::run_command(argv, std::chrono::seconds(90));
  if (r.exit_code != 0) {
    std::fprintf(stderr, "iperf3 failed: %s %s\n", r.err.c_str(), r.out.substr(0, 500).c_str());
    return 0;
  }
  auto j = nlohmann::json::parse(r.out);
  if (gib) *gib = j["end"]["sum_received"]["bytes"].get<double>() / (1024.0 * 1024 * 1024);
  return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
}

void iperf(std::size_t mtu, int seconds, bool offload, const std::string& pump) {
  test::TunRig rig(mtu, offload);
  test::TempDir dir("quorb-client-tun-bench");
  const auto config = dir.write("client.json", kDirectClient);
  const std::uint16_t port = test::free_tcp_port();
  test::PeerProcess server("iperf3");
  server.start({"iperf3", "-s", "-p", std::to_string(port)});
  server.wait_tcp_listening(port);
  const std::vector<std::string> base = {"iperf3", "-c", test::kTestHostV4, "-p", std::to_string(port),
                                         "-t", std::to_string(seconds), "-J"};
  const double plain = iperf_gbps(base, nullptr);
  auto r = test::run_command({pump, "iperf", config.string(), std::to_string(rig.tun_fd()),
                              "{\"mtu\":" + std::to_string(mtu) + "}", "ip netns exec " + rig.netns(),
                              test::kTestHostV4, std::to_string(port), std::to_string(seconds)},
                             std::chrono::seconds(4 * seconds + 60), rig.tun_fd());
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    char dir_name[8] = {};
    double bps = 0, bytes = 0, cpu = 0, switches = -1;
    if (std::sscanf(line.c_str(), "%7s %lf %lf %lf %lf", dir_name, &bps, &bytes, &cpu, &switches) < 4) continue;
    const double gib = bytes / (1024.0 * 1024 * 1024);
    std::printf("iperf3 MTU %zu%s %s: through feed/poll %.2f Gbit/s = %.0f %% of plain loopback TCP %.2f Gbit/s; "
                "%.2f CPU-s per GiB",
                mtu, offload ? " offload" : "", std::string_view(dir_name) == "up" ? "app->host" : "host->app",
                bps / 1e9, 100 * bps / 1e9 / plain, plain, gib > 0 ? cpu / gib : 0);
    // Context switches of the program's threads (left off by older builds).
    if (switches >= 0) std::printf(", %.0f context switches per MiB", gib > 0 ? switches / (gib * 1024) : 0);
    std::printf(" (the C program's process)\n");
  }
  if (r.exit_code != 0) std::fprintf(stderr, "iperf run failed: %s\n", r.err.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "iperf") {
    test::reexec_in_private_namespaces(argc, argv);
    const int seconds = argc >= 3 ? std::atoi(argv[2]) : 5;
    const int runs = argc >= 4 ? std::atoi(argv[3]) : 1;
    const std::string pump = argc >= 5 ? argv[4] : QUORB_CLIENT_TUN_API_TEST;
    const char* only = std::getenv("QUORB_BENCH_ONLY");
    std::printf("TCP congestion control of both namespaces: %s\n", test::bench_congestion_control().c_str());
    for (const bool offload : {false, true}) {
      for (const std::size_t mtu : {9000, 1500}) {
        const std::string name = std::to_string(mtu) + (offload ? "o" : "");
        if (only && name != only) continue;
        for (int i = 0; i < runs; ++i) iperf(mtu, seconds, offload, pump);
      }
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
