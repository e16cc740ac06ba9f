// libquorb's local proxy beside v2ray's client over the same v2ray 4.34 node,
// one row per protocol and transport: download MiB/s, client CPU seconds per
// GiB downloaded (the proxy process's utime + stime), the server's CPU
// seconds per GiB while it serves that client, system calls per GiB (strace
// -c -f on a smaller download), wall time per connection for sequential
// connections through the TLS rows, and resident memory per idle connection;
// trojan-gfw's client beside libquorb over a trojan-gfw server the same way
// (downloads and connections). Downloads take the clients in turn, round by
// round, the first client of a round rotating; each row ends with the ratios
// to the peer's client and the load average.
//   stream_side_by_side [DOWNLOAD_MIB] [ROUNDS] [STRACE_MIB] [CONNECTIONS] [IDLE] [ROW_FILTER]
// With QUORB_BENCH_PERF_MIB=N set, a further untraced download of N MiB per
// client is counted with perf stat (context switches and system calls per
// GiB, appended to the detail column): strace slows the client so much that
// its counts hide how a client that keeps up with the server is paced.
// QUORB_BENCH_RUNNER names another build of the proxy runner, and
// QUORB_BENCH_BASELINE a further one that joins the rounds as client
// "baseline" (two builds and the peer's client in turn, in one run).
// QUORB_BENCH_SERVER_TCP_MIB=N adds a further download of N MiB per client
// with the server socket's view from ss (segments per GiB, mean segment,
// share of time limited by the client's receive window).
// QUORB_BENCH_TRACE_SERVER=1 takes the strace and perf counts of the server
// process (while it serves each client) in place of the client's.
// QUORB_BENCH_HOLD=S keeps each row's peers up for S seconds before its
// downloads, their ports and process ids printed, for tracing by hand.
// QUORB_BENCH_RUNNER_WRAP is a command put before the runners (a heap
// profiler, say: the CPU and memory columns then count the wrapper's process).
// An idle column of -1 is explained below the row: the tunnel and the step
// that failed, and the rejections in the client's and the server's logs.
// v2ray's VMess server now and then refuses a fresh AEAD request of either
// client as "replayed request": its replay filter (cuckoo filters with 8-bit
// fingerprints, cleared in turn every two minutes) matches a new request with
// a chance of about n in 4.2 million, n being the requests it saw in the last
// two to four minutes: 1500 requests in a row meet one in about one run of
// four, 2500 in about one of two. The refused tunnel hangs for the server's
// drain (60 s), then its ping fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

constexpr const char* kRunnerThreads = "2";

struct Client {
  std::string name;
  std::uint16_t socks_port;
  pid_t pid;
};

std::string origin_url(std::uint16_t port) { return "http://[::ffff:127.0.0.1]:" + std::to_string(port); }

bool download(const Client& c, std::uint16_t origin, std::uint64_t bytes) {
  auto r = run_command({"curl", "-sS", "--noproxy", "", "-o", "/dev/null", "--socks5",
                        "127.0.0.1:" + std::to_string(c.socks_port), origin_url(origin) + "/bytes?n=" + std::to_string(bytes)},
                       std::chrono::minutes(10));
  return r.exit_code == 0;
}

std::string fmt_count(const char* name, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " %s=%.0f", name, value);
  return buf;
}

// System calls of pid (all its threads; the client's, or the server's)
// during one download through c, from strace -c.
long syscalls_during(const Client& c, pid_t pid, std::uint16_t origin, std::uint64_t bytes, const std::string& tag,
                     std::string* reads) {
  const std::string out = "/tmp/quorb-strace-" + std::to_string(::getpid()) + "-" + tag + ".txt";
  PeerProcess strace("strace-" + tag);
  strace.start({"strace", "-c", "-f", "-o", out, "-p", std::to_string(pid)});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached to every thread
  if (!download(c, origin, bytes)) return -1;
  ::kill(strace.pid(), SIGINT);
  for (int i = 0; i < 300 && strace.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  strace.stop();
  std::ifstream f(out);
  long total = -1;
  for (std::string line; std::getline(f, line);) {
    std::istringstream w(line);
    std::vector<std::string> cols{std::istream_iterator<std::string>(w), std::istream_iterator<std::string>()};
    if (cols.size() < 4) continue;
    if (cols.back() == "total") total = std::atol(cols[3].c_str());
    if (reads && (cols.back() == "read" || cols.back() == "recvfrom" || cols.back() == "recvmsg" ||
                  cols.back() == "epoll_wait" || cols.back() == "write" || cols.back() == "sendto" ||
                  cols.back() == "sendmsg" || cols.back() == "writev"))
      *reads += " " + cols.back() + "=" + cols[3];
  }
  ::unlink(out.c_str());
  return total;
}

// Context switches and system calls per GiB of pid during one download
// through c, from perf stat (no tracing slowdown).
std::string perf_counts_during(const Client& c, pid_t pid, std::uint16_t origin, std::uint64_t bytes,
                               const std::string& tag) {
  const std::string out = "/tmp/quorb-perf-" + std::to_string(::getpid()) + "-" + tag + ".txt";
  PeerProcess perf("perf-" + tag);
  perf.start({"perf", "stat", "-x", ",", "-e", "context-switches,raw_syscalls:sys_enter", "-p", std::to_string(pid),
              "-o", out});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!download(c, origin, bytes)) return " perf: download failed";
  ::kill(perf.pid(), SIGINT);
  for (int i = 0; i < 300 && perf.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  perf.stop();
  std::ifstream f(out);
  std::string counts;
  const double per_gib = static_cast<double>(1u << 30) / static_cast<double>(bytes);
  for (std::string line; std::getline(f, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.empty() || line[0] == '#') continue;
    const char* name = line.find("context-switches") != std::string::npos ? "ctx_switches/GiB"
                       : line.find("sys_enter") != std::string::npos    ? "perf_syscalls/GiB"
                                                                         : nullptr;
    if (name) counts += fmt_count(name, std::atof(line.substr(0, comma).c_str()) * per_gib);
  }
  ::unlink(out.c_str());
  return counts;
}

// The server's side of one connection from ss -tin: the client's address
// and the counters of the socket's life.
struct ServerSocket {
  std::string peer;
  std::uint64_t bytes_acked = 0;
  std::uint64_t delivered = 0;  // segments
  std::uint64_t busy_ms = 0;
  std::uint64_t rwnd_limited_ms = 0;
};

std::uint64_t ss_field(const std::string& info, const std::string& name) {
  const auto at = info.find(" " + name + ":");
  return at == std::string::npos ? 0 : std::strtoull(info.c_str() + at + name.size() + 2, nullptr, 10);
}

std::vector<ServerSocket> server_sockets(std::uint16_t port) {
  auto r = run_command({"ss", "-tinH", "state", "established", "( sport = :" + std::to_string(port) + " )"},
                       std::chrono::seconds(10));
  std::vector<ServerSocket> sockets;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] != ' ' && line[0] != '\t') {
      std::istringstream w(line);
      std::vector<std::string> cols{std::istream_iterator<std::string>(w), std::istream_iterator<std::string>()};
      if (cols.size() >= 4) sockets.push_back({.peer = cols[3]});
    } else if (!sockets.empty()) {
      ServerSocket& s = sockets.back();
      s.bytes_acked = ss_field(line, "bytes_acked");
      s.delivered = ss_field(line, "delivered");
      s.busy_ms = ss_field(line, "busy");
      s.rwnd_limited_ms = ss_field(line, "rwnd_limited");
    }
  }
  return sockets;
}

// How the server's socket of one download through c sent it (ss -tin,
// polled while it runs; counters taken as the difference to before, since a
// multiplexing client keeps its connection): segments per GiB, mean segment
// size, and the share of its busy time spent waiting for the client's
// receive window. A client that keeps up leaves the server app-limited, each
// small server write then leaves as a segment of its own; one that falls
// behind gets them coalesced.
std::string server_tcp_during(const Client& c, std::uint16_t server_port, std::uint16_t origin, std::uint64_t bytes) {
  const std::vector<ServerSocket> before = server_sockets(server_port);
  std::atomic<bool> done{false};
  std::vector<ServerSocket> seen;  // the latest counters of each peer
  std::thread poll([&] {
    while (!done.load()) {
      for (const ServerSocket& s : server_sockets(server_port)) {
        auto at = std::find_if(seen.begin(), seen.end(), [&](const ServerSocket& x) { return x.peer == s.peer; });
        if (at == seen.end()) {
          seen.push_back(s);
        } else {
          *at = s;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const bool ok = download(c, origin, bytes);
  done = true;
  poll.join();
  if (!ok) return " server tcp: download failed";
  ServerSocket most;  // the socket that sent the most during the download
  for (ServerSocket s : seen) {
    auto old = std::find_if(before.begin(), before.end(), [&](const ServerSocket& x) { return x.peer == s.peer; });
    if (old != before.end() && old->bytes_acked <= s.bytes_acked) {
      s.bytes_acked -= old->bytes_acked;
      s.delivered -= std::min(old->delivered, s.delivered);
      s.busy_ms -= std::min(old->busy_ms, s.busy_ms);
      s.rwnd_limited_ms -= std::min(old->rwnd_limited_ms, s.rwnd_limited_ms);
    }
    if (s.bytes_acked > most.bytes_acked) most = s;
  }
  if (most.bytes_acked == 0 || most.delivered == 0) return " server tcp: no socket seen";
  const double gib = static_cast<double>(most.bytes_acked) / (1u << 30);
  char buf[160];
  std::snprintf(buf, sizeof buf, " srv_segments/GiB=%.0f srv_mean_segment=%.0f srv_rwnd_limited=%.1f%%",
                static_cast<double>(most.delivered) / gib,
                static_cast<double>(most.bytes_acked) / static_cast<double>(most.delivered),
                most.busy_ms ? 100.0 * static_cast<double>(most.rwnd_limited_ms) / static_cast<double>(most.busy_ms)
                             : 0.0);
  return buf;
}

// Mean wall milliseconds of n sequential requests, each on a new connection.
double connect_ms(const Client& c, std::uint16_t origin, int n) {
  auto r = run_command({"curl", "-sS", "--noproxy", "", "-o", "/dev/null", "-H", "Connection: close", "-w",
                        "%{time_total}\\n", "--socks5", "127.0.0.1:" + std::to_string(c.socks_port),
                        origin_url(origin) + "/?[1-" + std::to_string(n) + "]"},
                       std::chrono::minutes(10));
  if (r.exit_code != 0) return -1;
  std::istringstream lines(r.out);
  double total = 0;
  int count = 0;
  for (double t; lines >> t; ++count) total += t;
  return count ? total * 1000 / count : -1;
}

// The last lines of a peer's log but v2ray's access lines of accepted
// connections: rejections and errors.
std::string log_problems(const PeerProcess& p, std::size_t lines = 10) {
  std::istringstream log(read_file(p.log_path()));
  std::vector<std::string> kept;
  for (std::string line; std::getline(log, line);)
    if (line.find(" accepted ") == std::string::npos) kept.push_back("    " + line);
  std::string text;
  for (std::size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) text += kept[i] + "\n";
  return text.empty() ? "    (none)\n" : text;
}

// Resident KiB per idle tunnel, or -1 with the failure in *failure.
double idle_kib_per_connection(const Client& c, std::uint16_t echo, int n, std::string* failure) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = rss_kib(c.pid);
  auto fds = idle_tunnels(c.socks_port, echo, n, /*ping=*/true, failure);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = rss_kib(c.pid);
  for (int fd : fds) ::close(fd);
  if (fds.size() != static_cast<std::size_t>(n)) return -1;
  return static_cast<double>(after - before) / n;
}

// Download figures of one client through one server, summed over the rounds.
struct Tally {
  double wall = 0;
  double cpu = 0;         // the client's
  double server_cpu = 0;  // the server's while it served this client
};

// Rounds of downloads of round_bytes, the clients in turn; the first client
// of a round rotates, so that none always follows the same one.
std::vector<Tally> alternate_downloads(std::span<const Client> clients, pid_t server, std::uint16_t origin,
                                       std::uint64_t round_bytes, int rounds, const std::string& name) {
  std::vector<Tally> t(clients.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < clients.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % clients.size();
      const double before = cpu_seconds(clients[i].pid), server_before = cpu_seconds(server);
      const auto start = std::chrono::steady_clock::now();
      if (!download(clients[i], origin, round_bytes))
        std::printf("%s: %s download failed\n", name.c_str(), clients[i].name.c_str());
      t[i].wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      t[i].cpu += cpu_seconds(clients[i].pid) - before;
      t[i].server_cpu += cpu_seconds(server) - server_before;
    }
  }
  return t;
}

// Each libquorb client's figures over the last client's (the peer's):
// download speed, server CPU per GiB and client CPU per GiB.
void print_ratios(std::span<const Client> clients, std::span<const Tally> t) {
  const Tally& peer = t.back();
  for (std::size_t i = 0; i + 1 < clients.size(); ++i)
    std::printf("  %s/%s: MiB/s %.3f, server CPU/GiB %.3f, client CPU/GiB %.3f, server+client CPU/GiB %.3f\n",
                clients[i].name.c_str(), clients.back().name.c_str(), peer.wall / t[i].wall,
                t[i].server_cpu / peer.server_cpu, t[i].cpu / peer.cpu,
                (t[i].server_cpu + t[i].cpu) / (peer.server_cpu + peer.cpu));
}

std::vector<std::string> runner_args(const std::string& runner, std::uint16_t port, std::vector<std::string> node) {
  std::vector<std::string> args;
  if (const char* wrap = std::getenv("QUORB_BENCH_RUNNER_WRAP")) {
    std::istringstream words(wrap);
    args.assign(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  }
  args.push_back(runner);
  args.push_back("127.0.0.1:" + std::to_string(port));
  args.push_back(kRunnerThreads);
  args.push_back("node");
  args.insert(args.end(), node.begin(), node.end());
  return args;
}

// The proxy runner of each libquorb build (the baseline's with
// QUORB_BENCH_BASELINE) started for one node.
struct Runners {
  std::vector<std::unique_ptr<PeerProcess>> processes;
  std::vector<Client> clients;

  Runners(const std::vector<std::pair<std::string, std::string>>& builds, const std::vector<std::string>& node) {
    for (const auto& [name, runner] : builds) {
      auto p = std::make_unique<PeerProcess>("quorb-proxy-" + name);
      const std::uint16_t port = free_tcp_port();
      p->start(runner_args(runner, port, node));
      p->wait_tcp_listening(port);
      clients.push_back({name, port, p->pid()});
      processes.push_back(std::move(p));
    }
  }
  PeerProcess& process_of(std::size_t i) { return *processes[i]; }
};

// With QUORB_BENCH_HOLD set: the row's ports and processes, then a pause.
void hold(const std::string& name, std::uint16_t origin, pid_t server, std::uint16_t server_port,
          std::span<const Client> clients) {
  const char* env = std::getenv("QUORB_BENCH_HOLD");
  if (!env) return;
  std::printf("hold %s: origin %s, server pid %d port %u\n", name.c_str(), origin_url(origin).c_str(),
              static_cast<int>(server), static_cast<unsigned>(server_port));
  for (const Client& c : clients)
    std::printf("  %s: socks5 127.0.0.1:%u pid %d\n", c.name.c_str(), static_cast<unsigned>(c.socks_port),
                static_cast<int>(c.pid));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::min(3600, std::max(0, std::atoi(env)))));
}

constexpr const char* kHeader = "%-22s %-8s %10s %12s %12s %14s %12s %14s  %s\n";
constexpr const char* kLine = "%-22s %-8s %10.1f %12.2f %12.2f %14.0f %12.2f %14.1f %s\n";

struct Row {
  V2rayProtocol protocol;
  V2rayTransport transport;
};

std::string row_name(const Row& r) { return std::string(to_string(r.protocol)) + " over " + to_string(r.transport); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 4);
  const std::uint64_t strace_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
  const int connections = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int idle = argc > 5 ? std::atoi(argv[5]) : 500;
  const std::string filter = argc > 6 ? argv[6] : "";
  const char* runner_env = std::getenv("QUORB_BENCH_RUNNER");
  std::vector<std::pair<std::string, std::string>> builds{{"libquorb", runner_env ? runner_env : QUORB_PROXY_RUNNER}};
  if (const char* baseline = std::getenv("QUORB_BENCH_BASELINE")) builds.emplace_back("baseline", baseline);
  const char* perf_env = std::getenv("QUORB_BENCH_PERF_MIB");
  const std::uint64_t perf_mib = perf_env ? std::strtoull(perf_env, nullptr, 10) : 0;
  const char* tcp_env = std::getenv("QUORB_BENCH_SERVER_TCP_MIB");
  const std::uint64_t tcp_mib = tcp_env ? std::strtoull(tcp_env, nullptr, 10) : 0;
  const bool trace_server = std::getenv("QUORB_BENCH_TRACE_SERVER") != nullptr;
  ::setenv("SPDLOG_LEVEL", "warn", 1);
  const Row rows[] = {
      {V2rayProtocol::vless, V2rayTransport::tcp},    {V2rayProtocol::vmess, V2rayTransport::tcp},
      {V2rayProtocol::vmess, V2rayTransport::tls},    {V2rayProtocol::vless, V2rayTransport::tls},
      {V2rayProtocol::vmess, V2rayTransport::ws},     {V2rayProtocol::vmess, V2rayTransport::ws_tls},
      {V2rayProtocol::vless, V2rayTransport::ws_tls}, {V2rayProtocol::vmess, V2rayTransport::h2_tls},
      {V2rayProtocol::vless, V2rayTransport::h2_tls},
  };
  const std::uint64_t round_bytes = std::max<std::uint64_t>(1, mib / static_cast<std::uint64_t>(rounds)) << 20;
  const double gib = static_cast<double>(round_bytes * static_cast<std::uint64_t>(rounds)) / (1u << 30);
  try {
    HttpOrigin origin;
    TcpEchoServer echo;
    std::printf("load average before: %s\n", load_average().c_str());
    std::printf(kHeader, "row", "client", "MiB/s", "CPU s/GiB", "srv s/GiB", "syscalls/GiB", "ms/conn",
                "KiB/idle conn", trace_server ? "server's strace detail (per strace download)"
                                              : "strace detail (per strace download)");
    for (const Row& row : rows) {
      const std::string name = row_name(row);
      if (!filter.empty() && name.find(filter) == std::string::npos) continue;
      V2rayServer server(V2rayOptions{.protocol = row.protocol, .transport = row.transport});
      V2rayClient v2ray(server);
      const auto& o = server.options();
      std::vector<std::string> node{to_string(row.protocol), to_string(row.transport), "127.0.0.1",
                                    std::to_string(server.port()),
                                    row.protocol == V2rayProtocol::trojan ? o.password : o.uuid, o.path, o.sni};
      if (uses_tls(row.transport)) node.push_back(server.certificate().cert.string());
      Runners quorb(builds, node);
      std::vector<Client> clients = quorb.clients;
      clients.push_back({"v2ray", v2ray.socks_port(), v2ray.process().pid()});
      const pid_t server_pid = server.process().pid();
      hold(name, origin.port(), server_pid, server.port(), clients);
      const auto t = alternate_downloads(clients, server_pid, origin.port(), round_bytes, rounds, name);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const pid_t traced = trace_server ? server_pid : clients[i].pid;
        std::string detail;
        long calls = strace_mib
                         ? syscalls_during(clients[i], traced, origin.port(), strace_mib << 20, clients[i].name, &detail)
                         : -1;
        if (perf_mib) detail += perf_counts_during(clients[i], traced, origin.port(), perf_mib << 20, clients[i].name);
        if (tcp_mib) detail += server_tcp_during(clients[i], server.port(), origin.port(), tcp_mib << 20);
        double ms = -1;
        if (uses_tls(row.transport) && connections > 0 && row.transport == V2rayTransport::tls)
          ms = connect_ms(clients[i], origin.port(), connections);
        std::string idle_failure;
        double kib = idle > 0 ? idle_kib_per_connection(clients[i], echo.port(), idle, &idle_failure) : -1;
        std::printf(kLine, name.c_str(), clients[i].name.c_str(), gib * 1024 / t[i].wall, t[i].cpu / gib,
                    t[i].server_cpu / gib,
                    calls < 0 ? -1.0 : static_cast<double>(calls) * 1024 / static_cast<double>(strace_mib), ms, kib,
                    detail.c_str());
        if (!idle_failure.empty()) {
          PeerProcess& client = i + 1 < clients.size() ? quorb.process_of(i) : v2ray.process();
          std::printf("  %s idle tunnels: %s\n  %s's log past its accepted connections:\n%s"
                      "  the server's log past its accepted connections:\n%s",
                      clients[i].name.c_str(), idle_failure.c_str(), clients[i].name.c_str(),
                      log_problems(client).c_str(), log_problems(server.process()).c_str());
        }
        std::fflush(stdout);
      }
      print_ratios(clients, t);
      std::printf("  load average: %s\n", load_average().c_str());
    }
    // trojan-gfw's client beside libquorb over the same trojan-gfw server:
    // downloads as above, then wall time and client CPU per sequential
    // connection.
    if (filter.empty() || filter == "trojan") {
      const std::string name = "trojan-gfw over tls";
      TrojanServer server;
      TrojanClient trojan(server);
      TrojanClient trojan_full(server, false);
      Runners quorb(builds, {"trojan", "tls", "127.0.0.1", std::to_string(server.port()), server.options().password,
                             "/", server.options().sni, server.certificate().cert.string()});
      std::vector<Client> clients = quorb.clients;
      clients.push_back({"trojan", trojan.socks_port(), trojan.process().pid()});
      const pid_t server_pid = server.process().pid();
      hold(name, origin.port(), server_pid, server.port(), clients);
      if (mib > 0) {
        const auto t = alternate_downloads(clients, server_pid, origin.port(), round_bytes, rounds, name);
        for (std::size_t i = 0; i < clients.size(); ++i) {
          const pid_t traced = trace_server ? server_pid : clients[i].pid;
          std::string detail;
          long calls = strace_mib ? syscalls_during(clients[i], traced, origin.port(), strace_mib << 20,
                                                    clients[i].name, &detail)
                                  : -1;
          if (perf_mib)
            detail += perf_counts_during(clients[i], traced, origin.port(), perf_mib << 20, clients[i].name);
          if (tcp_mib) detail += server_tcp_during(clients[i], server.port(), origin.port(), tcp_mib << 20);
          std::printf(kLine, name.c_str(), clients[i].name.c_str(), gib * 1024 / t[i].wall, t[i].cpu / gib,
                      t[i].server_cpu / gib,
                      calls < 0 ? -1.0 : static_cast<double>(calls) * 1024 / static_cast<double>(strace_mib), -1.0,
                      -1.0, detail.c_str());
        }
        print_ratios(clients, t);
      }
      // trojan-gfw resumes TLS sessions by default (a shorter handshake on
      // both ends); "trojan-full" has that off and does full handshakes, as
      // libquorb does.
      clients.push_back({"trojan-full", trojan_full.socks_port(), trojan_full.process().pid()});
      for (const Client& c : clients) {
        if (connections <= 0) break;
        const double cpu = cpu_seconds(c.pid);
        const double ms = connect_ms(c, origin.port(), connections);
        std::printf("%-22s %-11s %7s %12s %14s %12.2f  client CPU %.3f ms/conn\n", name.c_str(), c.name.c_str(), "",
                    "", "", ms, (cpu_seconds(c.pid) - cpu) * 1000 / connections);
      }
      std::printf("  load average: %s\n", load_average().c_str());
    }
    std::printf("load average after: %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "side-by-side run failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
