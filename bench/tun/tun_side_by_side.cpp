// One libquorb process, one runtime of two workers: curl downloads and
// uploads through the TUN engine (client namespace -> TUN -> engine ->
// ss-server) against curl through the local SOCKS5 proxy to the same
// ss-server node (aes-128-gcm), at MTU 1500 and 9000. The TUN candidates:
// queued mode with the test's pump as the app (on a plain TUN, and on one
// with vnet headers and offloads); the product's descriptor path, the
// engine reading and writing the TUN itself (plain, and with vnet headers
// and the offloads it turns on); and descriptor mode through the utun
// shim. Rounds take the candidates in turn. Each transfer reports MiB/s, the
// CPU time of libquorb's threads (the runtime's workers and the direct
// ingress thread; not the pump, which is the app's) and of the whole process
// (the pump included) per GiB carried, and libquorb's context switches per
// MiB; ratios against the queued path follow.
//   tun_side_by_side [MIB] [ROUNDS] [PATHS] [MTUS]
// PATHS: the candidates to run, a comma list of socks, queued, offload,
// fd-raw, fd-vnet, shim (all when left out). MTUS: a comma list (1500,9000
// when left out). With QUORB_BENCH_THREADS set, each transfer also prints
// every thread's voluntary and involuntary switches per MiB and its CPU per
// GiB. The queued modes' app polls the response queue (as the C
// interface's poll export does); QUORB_BENCH_WAKE makes it a task that the
// engine wakes.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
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
  double mib_s = 0, cpu_s_per_gib = 0, process_cpu_s_per_gib = 0, switches_per_mib = 0;
};

// CPU seconds of the whole process (every thread, ended ones included).
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

Figures transfer(const std::vector<std::string>& argv, std::uint64_t mib) {
  const std::vector<std::string> prefixes = {"quorb-tun-bench", "quorb-tun-direc"};
  const double cpu0 = thread_cpu(prefixes);
  const double process0 = process_cpu();
  const std::uint64_t switches0 = thread_switches(prefixes);
  const auto tasks0 = task_switches(prefixes);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_command(argv, std::chrono::minutes(10));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu(prefixes) - cpu0;
  const double process = process_cpu() - process0;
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
    std::fprintf(stderr, "transfer failed: %s\n", r.err.c_str());
    return {};
  }
  const double gib = static_cast<double>(mib) / 1024;
  return {static_cast<double>(mib) / wall, cpu / gib, process / gib, switches / static_cast<double>(mib)};
}

// The origin: serves the blob, takes uploads (PUT) and drops them.
constexpr const char* kOriginScript = R"(import functools, http.server, socket, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_PUT(self):
        left = int(self.headers.get('Content-Length', '0'))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
Server(('::', int(sys.argv[1])), functools.partial(Handler, directory=sys.argv[2])).serve_forever()
)";

policy::PolicyConfig global() {
  policy::PolicyConfig p;
  p.mode = policy::ProxyMode::Global;
  return p;
}

// Means of a candidate's rounds.
struct Means {
  double down = 0, up = 0, cpu = 0, process_cpu = 0, process_min = 0, process_max = 0, switches = 0;
};

Means means_of(const std::vector<Figures>& down, const std::vector<Figures>& up) {
  Means m;
  if (down.empty()) return m;
  m.process_min = 1e9;
  for (std::size_t i = 0; i < down.size(); ++i) {
    m.down += down[i].mib_s;
    m.up += up[i].mib_s;
    m.cpu += (down[i].cpu_s_per_gib + up[i].cpu_s_per_gib) / 2;
    const double process = (down[i].process_cpu_s_per_gib + up[i].process_cpu_s_per_gib) / 2;
    m.process_cpu += process;
    m.process_min = std::min(m.process_min, process);
    m.process_max = std::max(m.process_max, process);
    m.switches += (down[i].switches_per_mib + up[i].switches_per_mib) / 2;
  }
  const double n = static_cast<double>(down.size());
  m.down /= n;
  m.up /= n;
  m.cpu /= n;
  m.process_cpu /= n;
  m.switches /= n;
  return m;
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  reexec_in_private_namespaces(argc, argv);
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  std::set<std::string> paths;
  {
    std::stringstream list(argc > 3 ? argv[3] : "socks,queued,offload,fd-raw,fd-vnet,shim");
    for (std::string item; std::getline(list, item, ',');) paths.insert(item);
  }
  auto wanted = [&](const std::string& name) { return paths.contains(name); };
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
  TempDir dir("quorb-tun-bench");
  {
    std::ofstream blob(dir.file("blob"), std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (std::uint64_t i = 0; i < mib; ++i) blob << chunk;
  }
  const auto script = dir.file("origin.py");
  std::ofstream(script) << kOriginScript;
  const std::uint16_t origin_port = free_tcp_port();
  PeerProcess origin("origin");
  origin.start({"python3", script.string(), std::to_string(origin_port), dir.path().string()});
  origin.wait_tcp_listening(origin_port);
  const std::string url = fmt::format("http://{}:{}/blob", kTestHostV4, origin_port);
  const std::string up_url = fmt::format("http://{}:{}/up", kTestHostV4, origin_port);
  const std::string blob = dir.file("blob").string();

  proxy::LocalProxy local("127.0.0.1:0", make_connector(), global());
  auto bound = runtime().block_on(local.start());
  if (!bound || !*bound) return 1;
  const std::string socks = fmt::format("127.0.0.1:{}", **bound);

  std::printf("load average before: %.1f on %ld CPUs\n", load_average(), sysconf(_SC_NPROCESSORS_ONLN));
  struct Candidate {
    const char* key;
    const char* name;
  };
  const Candidate candidates[] = {{"socks", "socks5 proxy"},        {"queued", "tun queued+pump"},
                                  {"offload", "tun queued vnet"},   {"fd-raw", "tun fd raw"},
                                  {"fd-vnet", "tun fd vnet"},       {"shim", "tun utun shim"}};
  constexpr int kCandidates = 6;
  for (std::size_t mtu : mtus) {
    TunRig rig(mtu);
    TunRig offload_rig(mtu, true);
    tun::TunProxyConfig config;
    config.mtu = static_cast<std::uint16_t>(mtu);
    std::vector<std::vector<Figures>> down(kCandidates), up(kCandidates);
    // Curl in the client namespace (or through the proxy): a download, then an upload.
    auto both = [&](int c, const std::vector<std::string>& prefix, const std::vector<std::string>& extra) {
      std::vector<std::string> d = prefix, u = prefix;
      for (auto* v : {&d, &u}) {
        v->insert(v->end(), {"curl", "-sS", "-o", "/dev/null"});
        v->insert(v->end(), extra.begin(), extra.end());
      }
      d.push_back(url);
      u.insert(u.end(), {"-T", blob, up_url});
      down[c].push_back(transfer(d, mib));
      up[c].push_back(transfer(u, mib));
    };
    auto queued = [&](int c, TunRig& r) {
      tun::TunProxyEngine engine(config, make_connector(), global());
      auto q = tun::TunPacketQueues::make();
      if (!engine.start(runtime().executor(), std::move(q.feed.receiver), std::move(q.response.sender))) return false;
      QueuePump pump(r.tun_fd(), std::move(q.feed.sender), std::move(q.response.receiver), pump_runtime(),
                     r.offload(), responses);
      both(c, r.in_client({}), {});
      (void)engine.stop();
      return true;
    };
    auto descriptor = [&](int c, TunRig& r) {
      tun::TunProxyEngine engine(config, make_connector(), global());
      if (!engine.start_with_tun_fd(runtime().executor(), dup(r.tun_fd()), dup(r.tun_fd()))) return false;
      both(c, r.in_client({}), {});
      (void)engine.stop();
      return true;
    };
    for (int round = 0; round < rounds; ++round) {
      if (wanted("socks")) both(0, {}, {"--socks5", socks});
      if (wanted("queued") && !queued(1, rig)) return 1;
      if (wanted("offload") && !queued(2, offload_rig)) return 1;
      if (wanted("fd-raw") && !descriptor(3, rig)) return 1;
      if (wanted("fd-vnet") && !descriptor(4, offload_rig)) return 1;
      if (wanted("shim")) {
        tun::TunProxyEngine engine(config, make_connector(), global());
        UtunShim shim(rig.tun_fd());
        if (!engine.start_with_utun_fd(runtime().executor(), dup(shim.engine_fd()), dup(shim.engine_fd()))) return 1;
        shim.close_engine_end();
        both(5, rig.in_client({}), {});
        (void)engine.stop();
      }
    }
    std::printf("\n%-18s %5s %9s %9s %12s %22s %9s\n", "path", "mtu", "down MiB/s", "up MiB/s", "lib CPU s/GiB",
                "process CPU s/GiB (range)", "sw/MiB");
    Means m[kCandidates];
    for (int c = 0; c < kCandidates; ++c) {
      if (down[c].empty()) continue;
      m[c] = means_of(down[c], up[c]);
      std::printf("%-18s %5zu %9.1f %9.1f %12.2f %9.2f (%.2f-%.2f) %9.0f\n", candidates[c].name, mtu, m[c].down,
                  m[c].up, m[c].cpu, m[c].process_cpu, m[c].process_min, m[c].process_max, m[c].switches);
    }
    // Against the queued path with its pump (whole process: the pump is the app's cost).
    if (!down[1].empty()) {
      for (int c : {2, 3, 4, 5}) {
        if (down[c].empty()) continue;
        std::printf("%-18s %5zu  process CPU %.2fx  down %.2fx  up %.2fx of tun queued+pump\n", candidates[c].name,
                    mtu, m[c].process_cpu / m[1].process_cpu, m[c].down / m[1].down, m[c].up / m[1].up);
      }
    }
  }
  std::printf("load average after: %.1f\n", load_average());
  (void)local.stop();
  return 0;
}
