// Local SOCKS5 proxies side by side on loopback, each through the same
// ss-server node (aes-128-gcm): curl download throughput, the time of
// sequential small requests that each open a new connection, and the proxy
// process's resident memory with idle connections held open. Targets are
// named by the IPv4-mapped address of the origin (::ffff:127.0.0.1), which
// is not a loopback target for libquorb and so goes through the node.
// Downloads and requests run in rounds that take the proxies in turn, so
// that a change of the machine's load touches them alike; each download
// also reports the CPU time the proxy and ss-server spent on it (a process
// near 100% of the wall time bounds the throughput) and the MiB the proxy
// carried per second of its own CPU time. Last, libquorb and ss-local
// download again through v2ray's Shadowsocks inbound, a node fast enough not
// to bound them.
//   proxy_side_by_side [DOWNLOAD_MIB] [REQUESTS] [IDLE_CONNECTIONS] [ROUNDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/http_origin.h"
#include "support/peers.h"
#include "support/process.h"

namespace {

using namespace quorb::test;
using namespace quorb::bench;

// libquorb's proxy runs on as many threads as the runtime the C interface
// starts it on.
constexpr const char* kRunnerThreads = "2";

struct Candidate {
  std::string name;
  std::uint16_t socks_port;
  pid_t pid;
};

std::string socks_arg(const Candidate& c) { return "127.0.0.1:" + std::to_string(c.socks_port); }
std::string origin_url(std::uint16_t port) { return "http://[::ffff:127.0.0.1]:" + std::to_string(port); }

double download_mib_per_s(const Candidate& c, std::uint16_t origin, std::uint64_t mib) {
  auto r = run_command({"curl", "-sS", "--noproxy", "", "-o", "/dev/null", "-w", "%{speed_download}",
                        "--socks5", socks_arg(c), origin_url(origin) + "/bytes?n=" + std::to_string(mib << 20)},
                       std::chrono::minutes(10));
  if (r.exit_code != 0) return -1;
  return std::atof(r.out.c_str()) / (1 << 20);
}

// Each request opens a new proxied connection (the origin closes after it).
// The mean; every time goes into all.
double request_ms(const Candidate& c, std::uint16_t origin, int requests, std::vector<double>& all) {
  auto r = run_command({"curl", "-sS", "--noproxy", "", "-o", "/dev/null", "-H", "Connection: close", "-w",
                        "%{time_total}\\n", "--socks5", socks_arg(c),
                        origin_url(origin) + "/?[1-" + std::to_string(requests) + "]"},
                       std::chrono::minutes(10));
  if (r.exit_code != 0) return -1;
  std::istringstream lines(r.out);
  double total = 0;
  int n = 0;
  for (double t; lines >> t; ++n) {
    total += t;
    all.push_back(t * 1000);
  }
  return n ? total * 1000 / n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 4);
  try {
    HttpOrigin origin;
    TcpEchoServer echo;
    ShadowsocksOptions options;
    options.method = "aes-128-gcm";
    SsServer server(options);
    SsLocal ss_local(server, "origin.test", /*verbose=*/false);

    PeerProcess v2ray("v2ray-client");
    const std::uint16_t v2ray_port = free_tcp_port();
    TemplateValues values{{"SOCKS_PORT", std::to_string(v2ray_port)}, {"PORT", std::to_string(server.port())},
                          {"METHOD", options.method},                {"PASSWORD", options.password},
                          {"LOGLEVEL", "warning"},                   {"UUID", ""},
                          {"VMESS_SECURITY", ""}};
    values["STREAM"] = fill_template(peer_template("v2ray/stream-tcp.json"), values);
    auto config = v2ray.write_config("client.json", "v2ray/client-shadowsocks.json", values);
    v2ray.start({"v2ray", "-config", config.string()});
    v2ray.wait_tcp_listening(v2ray_port);

    // Every proxy logs warnings only, as the v2ray client above and ss-local
    // without -v do.
    ::setenv("SPDLOG_LEVEL", "warn", 1);
    PeerProcess quorb("quorb-proxy");
    const std::uint16_t quorb_port = free_tcp_port();
    quorb.start({QUORB_PROXY_RUNNER, "127.0.0.1:" + std::to_string(quorb_port), kRunnerThreads, "ss", "127.0.0.1",
                 std::to_string(server.port()), options.method, options.password});
    quorb.wait_tcp_listening(quorb_port);

    const std::vector<Candidate> candidates{
        {"libquorb local proxy via ss-server", quorb_port, quorb.pid()},
        {"ss-local via ss-server", ss_local.socks_port(), ss_local.process().pid()},
        {"v2ray socks in, shadowsocks out via ss-server", v2ray_port, v2ray.pid()},
    };
    std::printf("load average before: %s\n", load_average().c_str());
    // Without any proxy: what curl and the origin manage on their own.
    const Candidate none{"curl to the origin, no proxy", 0, 0};
    {
      auto r = run_command({"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{speed_download}",
                            origin_url(origin.port()) + "/bytes?n=" + std::to_string(mib << 20)},
                           std::chrono::minutes(10));
      std::printf("%-48s %12.1f MiB/s\n", none.name.c_str(), r.exit_code == 0 ? std::atof(r.out.c_str()) / (1 << 20) : -1);
    }
    struct Figures {
      double mib_s = 0, ms = 0, proxy_cpu = 0, server_cpu = 0, wall = 0;
      std::vector<double> times;
      // What the proxy carries per second of its own CPU time.
      double mib_per_cpu_second() const { return proxy_cpu > 0 ? mib_s * wall / proxy_cpu : -1; }
      double percentile(double p) {
        if (times.empty()) return -1;
        std::sort(times.begin(), times.end());
        return times[static_cast<std::size_t>(p * static_cast<double>(times.size() - 1))];
      }
    };
    std::vector<Figures> figures(candidates.size());
    const std::uint64_t round_mib = std::max<std::uint64_t>(1, mib / static_cast<std::uint64_t>(rounds));
    const int round_requests = std::max(1, requests / rounds);
    // One round's download through c, with the CPU time of c and the node.
    const auto download = [&](const Candidate& c, pid_t node, Figures& f) {
      const double proxy_before = cpu_seconds(c.pid), node_before = cpu_seconds(node);
      const auto start = std::chrono::steady_clock::now();
      f.mib_s += download_mib_per_s(c, origin.port(), round_mib) / rounds;
      f.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      f.proxy_cpu += cpu_seconds(c.pid) - proxy_before;
      f.server_cpu += cpu_seconds(node) - node_before;
    };
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        auto& f = figures[i];
        download(c, server.process().pid(), f);
        f.ms += request_ms(c, origin.port(), round_requests, f.times) / rounds;
      }
    }
    std::printf("%d rounds of %llu MiB and %d requests each\n", rounds, static_cast<unsigned long long>(round_mib),
                round_requests);
    std::printf("%-48s %10s %11s %8s %8s %10s %10s %12s %14s\n", "proxy", "MiB/s", "ms/request", "median", "p99",
                "proxy CPU", "server CPU", "MiB/CPU-s", "KiB/idle conn");
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      auto& f = figures[i];
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long before = rss_kib(c.pid);
      auto fds = idle_tunnels(c.socks_port, echo.port(), idle);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long after = rss_kib(c.pid);
      const double per_conn = fds.empty() ? -1 : static_cast<double>(after - before) / static_cast<double>(fds.size());
      for (int fd : fds) ::close(fd);
      std::printf("%-48s %10.1f %11.3f %8.3f %8.3f %9.0f%% %9.0f%% %12.0f %14.2f  (%zu idle, RSS %ld -> %ld KiB)\n",
                  c.name.c_str(), f.mib_s, f.ms, f.percentile(0.5), f.percentile(0.99), 100 * f.proxy_cpu / f.wall,
                  100 * f.server_cpu / f.wall, f.mib_per_cpu_second(), per_conn,
                  fds.size(), before, after);
      std::fflush(stdout);
    }
    // The two Shadowsocks clients again through a node that does not bound
    // them: v2ray's Shadowsocks inbound, whose AES-GCM is several times
    // ss-server's. Download throughput only.
    {
      V2rayServer node(V2rayOptions{.protocol = V2rayProtocol::shadowsocks,
                                    .password = options.password,
                                    .method = options.method});
      ShadowsocksOptions node_options = options;
      node_options.udp = false;
      SsLocal local(node.port(), node_options, "origin.test", /*verbose=*/false);
      PeerProcess runner("quorb-proxy-v2ray-node");
      const std::uint16_t runner_port = free_tcp_port();
      runner.start({QUORB_PROXY_RUNNER, "127.0.0.1:" + std::to_string(runner_port), kRunnerThreads, "ss", "127.0.0.1",
                    std::to_string(node.port()), options.method, options.password});
      runner.wait_tcp_listening(runner_port);
      const std::vector<Candidate> clients{{"libquorb local proxy via v2ray ss inbound", runner_port, runner.pid()},
                                           {"ss-local via v2ray ss inbound", local.socks_port(), local.process().pid()}};
      std::vector<Figures> node_figures(clients.size());
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) download(clients[i], node.process().pid(), node_figures[i]);
      }
      std::printf("%-48s %10s %32s %10s %10s %12s\n", "same clients, v2ray node", "MiB/s", "", "proxy CPU", "node CPU",
                  "MiB/CPU-s");
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto& f = node_figures[i];
        std::printf("%-48s %10.1f %32s %9.0f%% %9.0f%% %12.0f\n", clients[i].name.c_str(), f.mib_s, "",
                    100 * f.proxy_cpu / f.wall, 100 * f.server_cpu / f.wall,
                    f.mib_per_cpu_second());
      }
      std::fflush(stdout);
    }
    std::printf("load average after: %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "side-by-side run failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
