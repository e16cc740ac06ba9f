// Figures of the user-space stack: the core's packet rate fed from memory,
// iperf3 single stream through TUN -> stack -> kernel loopback socket beside
// plain kernel loopback TCP (MTU 9000 and 1500), memory per idle connection
// and RSS with 10 000 connections. Needs root (namespaces and a TUN).
// iperf runs on a plain TUN and on one with vnet headers and offloads
// (super-packets both ways).
//   netstack_bench [core] [iperf] [iperf-plain] [iperf-offload] [idle] [transfer]
//   (all when none is named; iperf is both TUN kinds)
// The kernel's TCP on both sides uses the machine's congestion control, or
// QUORB_BENCH_CC's (set in the bench's own namespaces only).
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "netstack/net_stack.h"
#include "netstack/packet.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/rig/tun_rig.h"

using namespace quorb;
using namespace quorb::test;
namespace asio = boost::asio;

namespace {

NamedRuntime& runtime() {
  // A function-local static with two threads: it is made on first use and shared by every part of
  // the run.
  static NamedRuntime rt("quorb-bench-rt", 2);
  return rt;
}
// The stack and the relays on one worker, the TUN writer on another.
const std::vector<asio::any_io_executor>& workers() {
  // Read only once; indices 0 and 1 rely on the runtime having been made with two workers.
  static const auto w = NamedRuntime::workers_of(runtime().executor());
  return w;
}
asio::any_io_executor stack_worker() { return workers()[0]; }
asio::any_io_executor egress_worker() { return workers()[1]; }

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User plus system time of the whole process; the seconds and the microseconds are summed
  // separately and then combined.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of the stack's worker thread: the one busy thread of the path.
double stack_worker_cpu_seconds() {
  static const clockid_t clock = [] {
    // A CPU clock id is taken for the calling thread, so it is fetched from inside the stack
    // worker and handed back through a promise; the first call blocks until that task runs, so it
    // must not be made on the stack worker itself.
    std::promise<clockid_t> p;
    asio::post(stack_worker(), [&p] {
      clockid_t c{};
      pthread_getcpuclockid(pthread_self(), &c);
      p.set_value(c);
    });
    return p.get_future().get();
  }();
  timespec t{};
  clock_gettime(clock, &t);
  // The thread's CPU clock in seconds; callers only use differences of it.
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Times this process's threads went to sleep (wake-ups to come).
long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // ru_nvcsw counts only voluntary switches, where a thread gave up the CPU to wait.
  return u.ru_nvcsw;
}

asio::awaitable<void> run_stack(std::shared_ptr<netstack::NetStack> s) { co_await s->run(); }

std::shared_ptr<netstack::NetStack> make_stack(TunRig& rig, std::size_t mtu, std::size_t tcp_buffer,
                                               double drop = 0) {
  netstack::StackConfig cfg;
  cfg.mtu = mtu;
  cfg.tcp_buffer_size = tcp_buffer;
  // With offload the stack writes frames with super-segments itself;
  // QUORB_BENCH_COALESCE=1 leaves it plain packets coalesced by the rig.
  cfg.vnet_output = rig.offload() && !std::getenv("QUORB_BENCH_COALESCE");
  // For trials: QUORB_BENCH_TCP_WINDOW=bytes sets both TCP buffers.
  if (const char* w = std::getenv("QUORB_BENCH_TCP_WINDOW")) cfg.tcp_send_buffer = cfg.tcp_receive_buffer = std::stoul(w);
  // The stack is made on and run by the stack worker, while the rig's output side runs on the
  // egress worker.
  auto stack = netstack::NetStack::create(stack_worker(), cfg);
  asio::co_spawn(stack_worker(), run_stack(stack), asio::detached);
  rig.attach(stack, egress_worker(), drop);
  // The detached run loop holds its own reference through the coroutine's by-value argument.
  return stack;
}

// ---- the core fed from memory ----

struct CoreConn {
  // A bare core driven by direct calls, with no runtime or TUN in between.
  netstack::Stack stack{netstack::StackConfig{}};
  netstack::IpEndpoint app, server;
  std::uint32_t seq = 1;  // the app's next sequence number
  std::uint32_t iss = 0;
  netstack::ConnId id = 0;

  CoreConn() {
    using namespace netstack;
    const std::uint8_t a[4] = {198, 19, 0, 2}, b[4] = {203, 0, 113, 9};
    app = {IpAddress::v4_from(a), 40000};
    server = {IpAddress::v4_from(b), 80};
    const std::uint8_t opts[8] = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};
    stack.input(build_tcp_packet({app, server, seq, 0, kSyn, 65535, opts, {}}), {});
    const Bytes syn_ack = stack.pop_output();
    // With a 20-byte IPv4 header, byte 24 starts the TCP sequence field, which here holds the
    // server's initial sequence number.
    iss = load_be32(&syn_ack[24]);
    // The SYN consumes one sequence number, so the app's first data byte is numbered 2.
    ++seq;
    // The final ACK acknowledges iss + 1 and completes the handshake before accept is called.
    stack.input(build_tcp_packet({app, server, seq, iss + 1, kAck, 65535, {}, {}}), {});
    id = stack.accept()->id;
  }
};

// Data segments from the app: each is taken in, acknowledged and read out.
void core_inbound() {
  using namespace netstack;
  CoreConn c;
  const int kSegments = 4096, kRounds = 100;
  std::vector<Bytes> segs(kSegments);
  Bytes payload(1460, 0x42);
  std::vector<std::uint8_t> sink(65536);
  double cpu = 0;
  std::size_t packets = 0;
  for (int r = 0; r < kRounds; ++r) {
    // All segments are built before the clock starts, so packet building stays out of the figure;
    // each one carries the next 1460 bytes in sequence.
    for (auto& s : segs) {
      s = build_tcp_packet({c.app, c.server, c.seq, c.iss + 1, kAck, 65535, {}, payload});
      c.seq += 1460;
    }
    const double start = cpu_seconds();
    for (auto& s : segs) {
      // Each segment's ACKs are drained and its data read out at once, so output and receive
      // buffers are empty again before the next segment.
      c.stack.input(s, {});
      while (c.stack.has_output()) (void)c.stack.pop_output();
      (void)c.stack.read(c.id, sink, {});
      // 4096 segments times 100 rounds gives 409 600 packets.
      ++packets;
    }
    cpu += cpu_seconds() - start;
  }
  std::printf("core, data in:  %zu segments of 1460 bytes in %.2f CPU-s = %.0f packets per CPU-second\n", packets,
              cpu, static_cast<double>(packets) / cpu);
}

// The app writes; every data segment out is acknowledged by the next ACK in.
void core_outbound() {
  using namespace netstack;
  CoreConn c;
  const std::size_t kChunk = 64 * 1024;
  Bytes data(kChunk, 0x17);
  std::uint32_t acked = c.iss + 1;
  std::size_t packets = 0;
  // Unlike core_inbound, the ACK building falls inside the timed span here.
  const double start = cpu_seconds();
  while (packets < 400000) {
    // The write's result is not checked: the loop is driven by the output packets, not by how much
    // each write took.
    auto w = c.stack.write(c.id, data, {});
    (void)w;
    while (c.stack.has_output()) {
      const Bytes p = c.stack.pop_output();
      // Assuming 20-byte IP and TCP headers with no options, the ACK covers the segment's sequence
      // plus its payload: seq 1001 in a 1500-byte packet acknowledges 1001 + 1460 = 2461.
      acked = load_be32(&p[24]) + static_cast<std::uint32_t>(p.size() - 40);
      ++packets;
      c.stack.input(build_tcp_packet({c.app, c.server, c.seq, acked, kAck, 65535, {}, {}}), {});
      // Each exchange counts twice, one segment out and one ACK in, until 400 000 is reached.
      ++packets;
    }
  }
  const double cpu = cpu_seconds() - start;
  std::printf("core, data out: %zu packets (segments out, ACKs in; ACK building included) in %.2f CPU-s = "
              "%.0f packets per CPU-second\n",
              packets, cpu, static_cast<double>(packets) / cpu);
}

// ---- iperf3 through the stack ----

struct IperfRun {
  double gbps = 0;
  double cpu_s_per_gib = 0;  // this process (stack, relays, TUN pump)
  // Taken from iperf3's sum_sent; it is 0 when the JSON has no retransmits field.
  long sender_retransmits = 0;
  // Packets through the stack per MiB carried (load does not change them).
  double in_per_mib = 0;
  double out_per_mib = 0;
  double stack_cpu_s_per_gib = 0;  // the stack's worker alone
  double sleeps_per_mib = 0;       // voluntary context switches
};

// A null counters (the plain kernel run) leaves the per-MiB packet figures at 0.
IperfRun iperf_run(const std::vector<std::string>& argv, const netstack::StackCounters* counters = nullptr) {
  // Every figure is a difference between readings taken before and after the iperf3 client runs,
  // so it covers only that run.
  const double cpu0 = cpu_seconds();
  const double stack_cpu0 = stack_worker_cpu_seconds();
  const long sleeps0 = voluntary_switches();
  const std::uint64_t in0 = counters ? counters->packets_in.load() : 0;
  const std::uint64_t out0 = counters ? counters->packets_out.load() : 0;
  auto r = run_command(argv, std::chrono::seconds(60));
  const double cpu = cpu_seconds() - cpu0;
  const double stack_cpu = stack_worker_cpu_seconds() - stack_cpu0;
  const long sleeps = voluntary_switches() - sleeps0;
  if (r.exit_code != 0) {
    std::fprintf(stderr, "iperf3 failed: %s %s\n", r.err.c_str(), r.out.substr(0, 500).c_str());
    // A failed run yields all zeros.
    return {};
  }
  auto j = nlohmann::json::parse(r.out);
  const double bytes = j["end"]["sum_received"]["bytes"].get<double>();
  const double gib = bytes / (1024.0 * 1024 * 1024);
  const double mib = bytes / (1024.0 * 1024);
  const auto& sent = j["end"]["sum_sent"];
  IperfRun run{j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9, gib > 0 ? cpu / gib : 0,
               sent.contains("retransmits") ? sent["retransmits"].get<long>() : 0};
  // The gib and mib guards keep a run that moved no bytes from dividing by zero.
  if (gib > 0) {
    run.stack_cpu_s_per_gib = stack_cpu / gib;
    run.sleeps_per_mib = static_cast<double>(sleeps) / mib;
  }
  if (counters && mib > 0) {
    // The counters are read with load while the stack worker keeps updating them, so each reading
    // is a snapshot.
    run.in_per_mib = static_cast<double>(counters->packets_in.load() - in0) / mib;
    run.out_per_mib = static_cast<double>(counters->packets_out.load() - out0) / mib;
  }
  return run;
}

void iperf(std::size_t mtu, int seconds, bool offload) {
  TunRig rig(mtu, offload);
  auto stack = make_stack(rig, mtu, 64);
  const std::uint16_t port = free_tcp_port();
  PeerProcess server("iperf3");
  server.start({"iperf3", "-s", "-p", std::to_string(port)});
  server.wait_tcp_listening(port);
  // Runs on the stack worker, beside the stack itself.
  asio::co_spawn(stack_worker(), relay_all(stack, port), asio::detached);
  const std::vector<std::string> base = {"iperf3", "-c", kTestHostV4, "-p", std::to_string(port),
                                         "-t", std::to_string(seconds), "-J"};
  // lo's own MTU is 65536; the kernel figure is the same at both TUN MTUs.
  const double kernel = iperf_run(base).gbps;
  // app->host: the iperf3 client inside the rig sends; without -R it is the sender.
  const auto up = iperf_run(rig.in_client(base), &stack->counters());
  auto reverse = base;
  // With -R the server sends, which measures host->app.
  reverse.push_back("-R");
  const auto down = iperf_run(rig.in_client(reverse), &stack->counters());
  // Percentages are against the kernel loopback figure: 9 Gbit/s through the stack against 30
  // Gbit/s on loopback prints 30 %.
  std::printf("iperf3 MTU %zu%s: kernel loopback %.2f Gbit/s; through the stack app->host %.2f Gbit/s (%.0f %%), "
              "host->app %.2f Gbit/s (%.0f %%)\n",
              mtu, offload ? " offload" : "", kernel, up.gbps, 100 * up.gbps / kernel, down.gbps, 100 * down.gbps / kernel);
  std::printf("  CPU s per GiB of this process (stack, relay, TUN pump): app->host %.2f, host->app %.2f\n",
              up.cpu_s_per_gib, down.cpu_s_per_gib);
  std::printf("  the stack's worker alone: app->host %.2f, host->app %.2f; sleeps per MiB: app->host %.1f, "
              "host->app %.1f\n",
              up.stack_cpu_s_per_gib, down.stack_cpu_s_per_gib, up.sleeps_per_mib, down.sleeps_per_mib);
  std::printf("  stack packets in/out per MiB: app->host %.1f/%.1f, host->app %.1f/%.1f\n", up.in_per_mib,
              up.out_per_mib, down.in_per_mib, down.out_per_mib);
  std::printf("  the kernel sender's retransmits: app->host %ld, host->app %ld\n", up.sender_retransmits,
              down.sender_retransmits);
  // These are whole-life totals of this stack across both directions, not per-run differences.
  std::printf("  retransmits %llu, fast retransmits %llu, output dropped %llu\n",
              static_cast<unsigned long long>(stack->counters().tcp_retransmits.load()),
              static_cast<unsigned long long>(stack->counters().tcp_fast_retransmits.load()),
              static_cast<unsigned long long>(stack->counters().output_dropped.load()));
  if (offload)
    std::printf("  super-packets in %llu, out %llu, bad frames %llu\n",
                static_cast<unsigned long long>(rig.super_packets_in()),
                static_cast<unsigned long long>(rig.super_packets_out()),
                static_cast<unsigned long long>(rig.bad_frames()));
  rig.detach();
}

// ---- idle connections ----

asio::awaitable<void> hold_all(std::shared_ptr<netstack::NetStack> stack,
                               std::shared_ptr<std::vector<std::unique_ptr<netstack::TcpStream>>> held) {
  for (;;) {
    // The loop ends only when accept fails; until then every stream is kept, so its connection
    // stays open and idle.
    auto a = co_await stack->accept();
    if (!a) co_return;
    // Shared ownership keeps the vector alive for this detached coroutine even after idle_memory
    // returns.
    held->push_back(std::move(a->stream));
  }
}

void idle_memory(int conns) {
  TunRig rig(1500);
  auto stack = make_stack(rig, 1500, 256);
  auto held = std::make_shared<std::vector<std::unique_ptr<netstack::TcpStream>>>();
  // Reserved up front, so the vector never reallocates while connections arrive.
  held->reserve(static_cast<std::size_t>(conns));
  asio::co_spawn(stack_worker(), hold_all(stack, held), asio::detached);
  // Waits 200 ms after starting the acceptor before the baseline reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = rss_kib();
  PeerProcess holder("holder");
  holder.start(rig.in_client({QUORB_TRANSFER_TOOL, "hold", kTestHostV4, "9", "--conns", std::to_string(conns),
                              "--hold-ms", "60000"}));
  holder.wait_output("held", std::chrono::seconds(120));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_kib();
  // KiB times 1.024 gives KB of 1000 bytes: 2000 KiB more over 1000 connections prints 2.05 KB
  // each, and the total is divided by a further 1000 to give MB.
  std::printf("%d idle connections: RSS %ld KiB before, %ld KiB with them (%.2f KB per connection, %.1f MB in all)\n",
              conns, before, after, 1.024 * static_cast<double>(after - before) / conns,
              1.024 * static_cast<double>(after) / 1000);
  holder.stop();
  rig.detach();
}

// ---- the transfer tool at full size ----

void transfer(const char* host, std::size_t bytes, double drop) {
  TunRig rig(1500);
  // drop is the share of the stack's output the rig discards; 0.01 prints as 1 %.
  auto stack = make_stack(rig, 1500, 64, drop);
  const std::uint16_t port = free_tcp_port();
  PeerProcess server("quorb_transfer");
  server.start({QUORB_TRANSFER_TOOL, "server", std::to_string(port)});
  // The relay is started only once the server tool has printed listening.
  server.wait_output("listening");
  asio::co_spawn(stack_worker(), relay_all(stack, port), asio::detached);
  const auto t0 = std::chrono::steady_clock::now();
  // Timed end to end, process start included; the client's exit status decides whether the run
  // prints as checked or FAILED.
  auto r = run_command(rig.in_client({QUORB_TRANSFER_TOOL, "client", host, std::to_string(port), "--conns", "1",
                                      "--bytes", std::to_string(bytes)}),
                       std::chrono::seconds(300));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // bytes >> 20 gives whole MiB.
  std::printf("transfer %zu MiB each way to %s, %.0f %% of the stack's output dropped: %s in %.2f s\n",
              bytes >> 20, host, drop * 100, r.exit_code == 0 ? "checked" : "FAILED", s);
  if (r.exit_code != 0) std::printf("  %s %s\n", r.out.c_str(), r.err.c_str());
  rig.detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first, so every part below runs in the private namespaces.
  reexec_in_private_namespaces(argc, argv);
  std::set<std::string> parts(argv + 1, argv + argc);
  // With no names given every part runs; otherwise only the parts named run.
  auto want = [&](const char* p) { return parts.empty() || parts.count(p) > 0; };
  if (want("core")) {
    core_inbound();
    core_outbound();
  }
  // A bare iperf-plain or iperf-offload also enters here, though want("iperf") is false for them.
  if (want("iperf") || parts.count("iperf-plain") || parts.count("iperf-offload")) {
    std::printf("TCP congestion control of both namespaces: %s\n", bench_congestion_control().c_str());
    for (const bool offload : {false, true}) {
      // The offload pass is skipped when iperf-plain is named, and the plain pass when
      // iperf-offload is named.
      if (parts.count(offload ? "iperf-plain" : "iperf-offload")) continue;
      iperf(9000, 5, offload);
      iperf(1500, 5, offload);
    }
  }
  if (want("idle")) {
    idle_memory(1000);
    idle_memory(10000);
  }
  if (want("transfer")) {
    // Each run moves 100u << 20 = 104 857 600 bytes (100 MiB) over both address families, first
    // without loss and then with 1 % of the stack's output dropped.
    transfer(kTestHostV4, 100u << 20, 0);
    transfer(kTestHostV6, 100u << 20, 0);
    transfer(kTestHostV4, 100u << 20, 0.01);
    transfer(kTestHostV6, 100u << 20, 0.01);
  }
  // Flushes before returning, since stdout is fully buffered when it is not a terminal.
  std::fflush(stdout);
  return 0;
}
