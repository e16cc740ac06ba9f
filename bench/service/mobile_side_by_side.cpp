// The mobile service through its C exports: iperf3 from the client namespace
// to the test host, both ways, once through the queued packet runtime (the
// app's pump: one thread each way between the TUN and feed/poll) and once
// through the macOS descriptor start on the utun shim, at each MTU; then the
// RSS that a started idle service adds to the process. Direct routing, so
// the packet path is what is measured. Each transfer reports Mbit/s, the
// process's CPU per GiB carried (the pump and the shim included: they are
// the app's cost), split into the library's threads and the app's (user
// and system time), and the heap allocations per MiB (a counting malloc).
//   mobile_side_by_side [SECONDS] [ROUNDS] [MTUS]
//   mobile_side_by_side rss      the RSS lines only, with where the RSS went
//                                (QUORB_RSS_PAUSE=1: the service stays up 20 s more
//                                for a look at /proc)
// MTUS: a comma list (1500,9000 when left out).
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "mobile_configs.h"
#include "quorb/quorb.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/rig/tun_rig.h"
#include "support/rig/utun_shim.h"

// Every heap allocation of the process, counted (glibc's own entry points do
// the work).
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}
extern "C" void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using namespace quorb;
using namespace quorb::test;
using namespace std::chrono_literals;

// A KiB figure of /proc/self/status (VmRSS, RssAnon, RssFile).
long status_kib(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return 0;
}

// Resident KiB per kind of mapping: the heap, each other anonymous mapping
// (thread stacks, malloc arenas, mmapped buffers) and file mappings.
std::map<std::string, long> rss_by_mapping() {
  std::map<std::string, long> out;
  std::ifstream f("/proc/self/smaps");
  std::string line, kind;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 &&
        line.find(':') > line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, path);
      path.erase(0, path.find_first_not_of(' '));
      if (path.empty()) kind = "anon " + range;
      else if (path.starts_with("/")) kind = "file " + std::filesystem::path(path).filename().string() + " " + perms;
      else kind = path;
    } else if (line.starts_with("Rss:")) {
      out[kind] += std::stol(line.substr(4));
    }
  }
  return out;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string service_config(const std::string& platform, std::size_t mtu) {
  MobileInput in;
  in.tun = true;
  in.platform = platform;
  in.proxy_mode = "direct";
  auto built = built_mobile_config(in);
  built.tun_options.mtu = static_cast<std::uint16_t>(mtu);
  return built_text(built);
}

// CPU seconds of the whole process (every thread, ended ones included).
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// CPU seconds of the process's live threads, user and system, split into
// the library's own threads (named "quorb-...") and the rest (the pumps,
// the shim). Threads that end inside a run are not seen; the library's
// threads and the pumps live through each transfer.
struct ThreadCpu {
  double lib_user = 0, lib_sys = 0, app_user = 0, app_sys = 0;
};

ThreadCpu thread_cpu() {
  ThreadCpu t;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm"), stat(entry.path() / "stat");
    std::string name, line;
    std::getline(comm, name);
    std::getline(stat, line);
    // Fields after the name's closing parenthesis: utime and stime are the
    // 12th and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double user = 0, sys = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i == 12) user = std::stod(field) / tick;
      if (i == 13) sys = std::stod(field) / tick;
    }
    const bool lib = name.starts_with("quorb-");
    (lib ? t.lib_user : t.app_user) += user;
    (lib ? t.lib_sys : t.app_sys) += sys;
  }
  return t;
}

struct Figures {
  double mbps = 0, cpu_s_per_gib = 0, allocs_per_mib = 0;
  ThreadCpu per_gib;  // thread CPU seconds per GiB carried
};

// One iperf3 run (reverse: the test host sends), measured.
Figures iperf(const TunRig& rig, std::uint16_t port, int seconds, bool reverse) {
  std::vector<std::string> argv = {"iperf3", "-c", kTestHostV4, "-p", std::to_string(port), "-t",
                                   std::to_string(seconds), "-J"};
  if (reverse) argv.push_back("-R");
  const double cpu0 = process_cpu();
  const ThreadCpu threads0 = thread_cpu();
  const std::uint64_t allocs0 = g_allocations.load();
  auto r = run_command(rig.in_client(argv), std::chrono::seconds(seconds + 30));
  const double cpu = process_cpu() - cpu0;
  const ThreadCpu threads1 = thread_cpu();
  const auto allocs = static_cast<double>(g_allocations.load() - allocs0);
  auto v = json::parse_value(r.out);
  if (!v) return {};
  try {
    const auto& sum = (*v)["end"]["sum_received"];
    const double bytes = sum["bytes"].get<double>();
    if (bytes <= 0) return {};
    const double mib = bytes / (1 << 20);
    const double gib = mib / 1024;
    const ThreadCpu per_gib{(threads1.lib_user - threads0.lib_user) / gib, (threads1.lib_sys - threads0.lib_sys) / gib,
                            (threads1.app_user - threads0.app_user) / gib, (threads1.app_sys - threads0.app_sys) / gib};
    return {sum["bits_per_second"].get<double>() / 1e6, cpu / gib, allocs / mib, per_gib};
  } catch (...) {
    return {};
  }
}

struct Pair {
  Figures up, down;
};

Pair queued_round(TunRig& rig, std::uint16_t port, int seconds, std::size_t mtu) {
  QuorbMobileService* s = quorb_mobile_service_create(service_config("linux", mtu).c_str());
  if (!s || quorb_mobile_service_start(s) != 0) {
    std::fprintf(stderr, "start: %s\n", quorb_last_error());
    return {};
  }
  std::atomic<bool> stop{false};
  const int fd = rig.tun_fd();
  std::thread in([&] {
    std::uint8_t packet[65536];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd, packet, sizeof packet);
      if (n > 0) quorb_mobile_service_feed_packet(s, packet, static_cast<size_t>(n));
    }
  });
  std::thread out([&] {
    std::uint8_t packet[65536];
    while (!stop) {
      size_t n = 0;
      if (quorb_mobile_service_poll_packet(s, packet, sizeof packet, &n) == 0) {
        (void)!::write(fd, packet, n);
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
  });
  Pair p{iperf(rig, port, seconds, false), iperf(rig, port, seconds, true)};
  quorb_mobile_service_stop(s);
  stop = true;
  in.join();
  out.join();
  quorb_mobile_service_destroy(s);
  return p;
}

Pair descriptor_round(TunRig& rig, std::uint16_t port, int seconds, std::size_t mtu) {
  UtunShim shim(rig.tun_fd());
  QuorbMobileService* s = quorb_mobile_service_create(service_config("macos", mtu).c_str());
  if (!s || quorb_mobile_service_start_macos_utun_fd(s, shim.engine_fd()) != 0) {
    std::fprintf(stderr, "start: %s\n", quorb_last_error());
    return {};
  }
  shim.close_engine_end();
  Pair p{iperf(rig, port, seconds, false), iperf(rig, port, seconds, true)};
  quorb_mobile_service_stop(s);
  quorb_mobile_service_destroy(s);
  return p;
}

void add(Figures& into, const Figures& f, int rounds) {
  into.mbps += f.mbps / rounds;
  into.cpu_s_per_gib += f.cpu_s_per_gib / rounds;
  into.allocs_per_mib += f.allocs_per_mib / rounds;
  into.per_gib.lib_user += f.per_gib.lib_user / rounds;
  into.per_gib.lib_sys += f.per_gib.lib_sys / rounds;
  into.per_gib.app_user += f.per_gib.app_user / rounds;
  into.per_gib.app_sys += f.per_gib.app_sys / rounds;
}

void print_row(const char* path, std::size_t mtu, const char* way, const Figures& f) {
  std::printf("%-26s %5zu %-4s %9.1f Mbit/s %7.2f CPU s/GiB %9.1f allocs/MiB  library user %.2f sys %.2f, app user "
              "%.2f sys %.2f s/GiB\n",
              path, mtu, way, f.mbps, f.cpu_s_per_gib, f.allocs_per_mib, f.per_gib.lib_user, f.per_gib.lib_sys,
              f.per_gib.app_user, f.per_gib.app_sys);
}

}  // namespace

int main(int argc, char** argv) {
  reexec_in_private_namespaces(argc, argv);
  const bool rss_only = argc > 1 && std::string(argv[1]) == "rss";
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;

  // RSS added by a started idle service (TUN on, queued), first, so that the
  // mobile runtime's threads count too. The configuration text is the app's:
  // it is built before the first reading.
  const std::string config = service_config("linux", 1500);
  const auto maps_before = rss_by_mapping();
  const auto heap_before = mallinfo2();
  const std::size_t threads_before = thread_count();
  const long before = status_kib("VmRSS"), anon_before = status_kib("RssAnon"), file_before = status_kib("RssFile");
  QuorbMobileService* s = quorb_mobile_service_create(config.c_str());
  if (!s || quorb_mobile_service_start(s) != 0) {
    std::fprintf(stderr, "start: %s\n", quorb_last_error());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const long after = status_kib("VmRSS");
  std::printf("RSS added by a started idle service: %ld KiB (goal <= 4096 KiB)\n", after - before);
  // File-backed pages are the library's code and constants, clean and shared
  // with the page cache; anonymous pages are the service's own memory.
  std::printf("  of which anonymous %ld KiB, file-backed %ld KiB\n", status_kib("RssAnon") - anon_before,
              status_kib("RssFile") - file_before);
  if (rss_only) {
    const auto heap_after = mallinfo2();
    std::printf("threads %zu -> %zu; malloc in use %+ld KiB, arena %+ld KiB, mmapped %+ld KiB\n", threads_before,
                thread_count(), (static_cast<long>(heap_after.uordblks) - static_cast<long>(heap_before.uordblks)) / 1024,
                (static_cast<long>(heap_after.arena) - static_cast<long>(heap_before.arena)) / 1024,
                (static_cast<long>(heap_after.hblkhd) - static_cast<long>(heap_before.hblkhd)) / 1024);
    std::map<std::string, long> delta;
    for (const auto& [k, v] : rss_by_mapping()) delta[k] += v;
    for (const auto& [k, v] : maps_before) delta[k] -= v;
    long anon = 0, file = 0, other = 0;
    for (const auto& [k, v] : delta) {
      if (v == 0) continue;
      (k.starts_with("anon") ? anon : k.starts_with("file") ? file : other) += v;
      if (v >= 16 || v <= -16) std::printf("  %+6ld KiB  %s\n", v, k.c_str());
    }
    std::printf("anonymous %+ld KiB, files %+ld KiB, heap/stack/other %+ld KiB\n", anon, file, other);
    std::fflush(stdout);
    if (std::getenv("QUORB_RSS_PAUSE")) std::this_thread::sleep_for(20s);
  }
  quorb_mobile_service_stop(s);
  quorb_mobile_service_destroy(s);
  if (rss_only) return 0;

  std::vector<std::size_t> mtus;
  {
    std::stringstream list(argc > 3 ? argv[3] : "1500,9000");
    for (std::string item; std::getline(list, item, ',');) mtus.push_back(std::stoul(item));
  }
  const std::uint16_t port = free_tcp_port();
  PeerProcess iperf3("iperf3");
  iperf3.start({"iperf3", "-s", "-p", std::to_string(port)});
  iperf3.wait_tcp_listening(port);
  for (std::size_t mtu : mtus) {
    TunRig mtu_rig(mtu);
    Pair queued, direct;
    for (int r = 0; r < rounds; ++r) {
      const Pair q = queued_round(mtu_rig, port, seconds, mtu);
      const Pair d = descriptor_round(mtu_rig, port, seconds, mtu);
      std::printf("mtu %zu round %d  queued up %.1f down %.1f  descriptor up %.1f down %.1f Mbit/s\n", mtu, r + 1,
                  q.up.mbps, q.down.mbps, d.up.mbps, d.down.mbps);
      add(queued.up, q.up, rounds);
      add(queued.down, q.down, rounds);
      add(direct.up, d.up, rounds);
      add(direct.down, d.down, rounds);
    }
    print_row("queued (feed/poll pump)", mtu, "up", queued.up);
    print_row("queued (feed/poll pump)", mtu, "down", queued.down);
    print_row("descriptor (utun shim)", mtu, "up", direct.up);
    print_row("descriptor (utun shim)", mtu, "down", direct.down);
    const double q = queued.up.mbps + queued.down.mbps, d = direct.up.mbps + direct.down.mbps;
    std::printf("mtu %zu queued / direct: %.0f %% (goal >= 80 %%)\n", mtu, d > 0 ? 100.0 * q / d : 0.0);
  }
  return 0;
}
