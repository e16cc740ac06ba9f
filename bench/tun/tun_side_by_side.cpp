// One libquorb process, one runtime of two workers: curl downloads through
// the TUN engine (client namespace -> TUN -> engine -> ss-server, queued mode
// with the test's pump as the app, and descriptor mode through the utun
// shim; queued also on a TUN with vnet headers and offloads, where the
// kernel hands over TCP super-packets and takes them back) against curl through the local SOCKS5 proxy to the same ss-server
// node (aes-128-gcm), at MTU 1500 and 9000. Rounds take the candidates in
// turn. Each download reports MiB/s and the CPU time of libquorb's threads
// (the runtime's workers and the direct ingress thread; not the pump, which
// is the app's) per GiB carried, and their context switches per MiB.
//   tun_side_by_side [DOWNLOAD_MIB] [ROUNDS] [PATHS] [MTUS]
// PATHS: the candidates to run, a comma list of socks, queued, descriptor,
// offload (all when left out); the ratios need socks. MTUS: a comma list
// (1500,9000 when left out). With QUORB_BENCH_THREADS set, each download also
// prints every thread's voluntary and involuntary switches per MiB and its
// CPU per GiB. The queued modes' app polls the response queue (as the C
// interface's poll export does); QUORB_BENCH_WAKE makes it a task that the
// engine wakes.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proxy/local_proxy.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/rig/tun_rig.h"
#include "support/rig/utun_shim.h"
#include "support/temp_dir.h"
#include "tun/engine.h"
#include "thread_cpu.h"
#include "tun_pump.h"

namespace {

using namespace quorb;
using namespace quorb::test;

NamedRuntime& runtime() {
  static NamedRuntime rt("quorb-tun-bench", 2);
  return rt;
}
NamedRuntime& pump_runtime() {
  static NamedRuntime rt("app-pump", 1);
  return rt;
}

struct Figures {
  double mib_s = 0, cpu_s_per_gib = 0, switches_per_mib = 0;
};

Figures download(const std::vector<std::string>& argv, std::uint64_t mib) {
  const std::vector<std::string> prefixes = {"quorb-tun-bench", "quorb-tun-direc"};
  const double cpu0 = thread_cpu(prefixes);
  const std::uint64_t switches0 = thread_switches(prefixes);
  const auto tasks0 = task_switches(prefixes);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_command(argv, std::chrono::minutes(10));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu(prefixes) - cpu0;
  const auto switches = static_cast<double>(thread_switches(prefixes) - switches0);
  if (std::getenv("QUORB_BENCH_THREADS")) {
    const auto per_mib = [&](std::uint64_t n) { return static_cast<double>(n) / static_cast<double>(mib); };
    for (const auto& [tid, t] : task_switches(prefixes)) {
      const auto before = tasks0.find(tid);
      const TaskSwitches zero;
      const TaskSwitches& b = before == tasks0.end() ? zero : before->second;
      std::printf("  thread %-16s %7ld  voluntary %6.1f  involuntary %6.1f per MiB  CPU %5.2f s per GiB\n",
                  t.comm.c_str(), tid, per_mib(t.voluntary - b.voluntary), per_mib(t.involuntary - b.involuntary),
                  (t.cpu - b.cpu) * 1024 / static_cast<double>(mib));
    }
  }
  if (r.exit_code != 0) {
    std::fprintf(stderr, "download failed: %s\n", r.err.c_str());
    return {};
  }
  const double gib = static_cast<double>(mib) / 1024;
  return {static_cast<double>(mib) / wall, cpu / gib, switches / static_cast<double>(mib)};
}

policy::PolicyConfig global() {
  policy::PolicyConfig p;
  p.mode = policy::ProxyMode::Global;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  reexec_in_private_namespaces(argc, argv);
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::string paths = argc > 3 ? argv[3] : "socks,queued,descriptor,offload";
  auto wanted = [&](std::string_view name) { return paths.find(name) != std::string::npos; };
  std::vector<std::size_t> mtus;
  {
    std::stringstream list(argc > 4 ? argv[4] : "1500,9000");
    for (std::string item; std::getline(list, item, ',');) mtus.push_back(std::stoul(item));
  }

  const auto responses = std::getenv("QUORB_BENCH_WAKE") ? QueuePump::Responses::Wait : QueuePump::Responses::Poll;

  ShadowsocksOptions o;
  o.method = "aes-128-gcm";
  o.udp = false;
  SsServer node(o);
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse(o.method);
  auto make_connector = [&] {
    return connector::ProxyConnector(
        "node", {"127.0.0.1", connector::ShadowsocksKind{{"node", o.password, *cipher}, std::nullopt}, node.port()});
  };
  // The origin: python's http.server over one file, on every address.
  TempDir dir("quorb-tun-bench");
  {
    std::ofstream blob(dir.file("blob"), std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (std::uint64_t i = 0; i < mib; ++i) blob << chunk;
  }
  const std::uint16_t origin_port = free_tcp_port();
  PeerProcess origin("origin");
  origin.start({"python3", "-m", "http.server", "--bind", "::", "--directory", dir.path().string(),
                std::to_string(origin_port)});
  origin.wait_tcp_listening(origin_port);
  const std::string url = fmt::format("http://{}:{}/blob", kTestHostV4, origin_port);

  proxy::LocalProxy local("127.0.0.1:0", make_connector(), global());
  auto bound = runtime().block_on(local.start());
  if (!bound || !*bound) return 1;
  const std::string socks = fmt::format("127.0.0.1:{}", **bound);

  std::printf("%-18s %6s %10s %14s %16s\n", "path", "mtu", "MiB/s", "CPU s per GiB", "switches per MiB");
  for (std::size_t mtu : mtus) {
    TunRig rig(mtu);
    TunRig offload_rig(mtu, true);
    tun::TunProxyConfig config;
    config.mtu = static_cast<std::uint16_t>(mtu);
    std::vector<std::vector<Figures>> all(4);
    for (int round = 0; round < rounds; ++round) {
      // SOCKS5 through the local proxy.
      if (wanted("socks")) all[0].push_back(download({"curl", "-sS", "-o", "/dev/null", "--socks5", socks, url}, mib));
      // TUN, queued.
      if (wanted("queued")) {
        tun::TunProxyEngine engine(config, make_connector(), global());
        auto q = tun::TunPacketQueues::make();
        if (!engine.start(runtime().executor(), std::move(q.feed.receiver), std::move(q.response.sender))) return 1;
        QueuePump pump(rig.tun_fd(), std::move(q.feed.sender), std::move(q.response.receiver), pump_runtime(), false,
                       responses);
        all[1].push_back(download(rig.in_client({"curl", "-sS", "-o", "/dev/null", url}), mib));
        (void)engine.stop();
      }
      // TUN with vnet headers and offloads, queued.
      if (wanted("offload")) {
        tun::TunProxyEngine engine(config, make_connector(), global());
        auto q = tun::TunPacketQueues::make();
        if (!engine.start(runtime().executor(), std::move(q.feed.receiver), std::move(q.response.sender))) return 1;
        QueuePump pump(offload_rig.tun_fd(), std::move(q.feed.sender), std::move(q.response.receiver), pump_runtime(),
                       true, responses);
        all[3].push_back(download(offload_rig.in_client({"curl", "-sS", "-o", "/dev/null", url}), mib));
        (void)engine.stop();
      }
      // TUN, descriptor.
      if (wanted("descriptor")) {
        tun::TunProxyEngine engine(config, make_connector(), global());
        UtunShim shim(rig.tun_fd());
        if (!engine.start_with_utun_fd(runtime().executor(), dup(shim.engine_fd()), dup(shim.engine_fd()))) return 1;
        shim.close_engine_end();
        all[2].push_back(download(rig.in_client({"curl", "-sS", "-o", "/dev/null", url}), mib));
        (void)engine.stop();
      }
    }
    const char* names[] = {"socks5 proxy", "tun queued", "tun descriptor", "tun queued offload"};
    for (int c = 0; c < 4; ++c) {
      if (all[c].empty()) continue;
      double speed = 0, cpu = 0, switches = 0;
      for (auto& f : all[c]) {
        speed += f.mib_s;
        cpu += f.cpu_s_per_gib;
        switches += f.switches_per_mib;
      }
      std::printf("%-18s %6zu %10.1f %14.2f %16.0f\n", names[c], mtu, speed / rounds, cpu / rounds, switches / rounds);
    }
    auto mean_cpu = [&](int c) {
      double t = 0;
      for (auto& f : all[c]) t += f.cpu_s_per_gib;
      return all[c].empty() ? 0.0 : t / static_cast<double>(all[c].size());
    };
    if (mean_cpu(0) > 0) {
      std::printf("%-18s %6zu %10s %14.2f\n", "queued/socks CPU", mtu, "", mean_cpu(1) / mean_cpu(0));
      std::printf("%-18s %6zu %10s %14.2f\n", "descr./socks CPU", mtu, "", mean_cpu(2) / mean_cpu(0));
      std::printf("%-18s %6zu %10s %14.2f\n", "offload/socks CPU", mtu, "", mean_cpu(3) / mean_cpu(0));
    }
  }
  (void)local.stop();
  return 0;
}
