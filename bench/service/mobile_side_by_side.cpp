// The mobile service through its C exports: iperf3 from the client namespace
// to the test host, once through the queued packet runtime (the app's pump:
// one thread each way between the TUN and feed/poll) and once through the
// macOS descriptor start on the utun shim; then the RSS that a started idle
// service adds to the process. Direct routing, so the packet path is what is
// measured.
//   mobile_side_by_side [SECONDS] [ROUNDS]
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "json/reader.h"
#include "mobile_configs.h"
#include "quorb/quorb.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/rig/tun_rig.h"
#include "support/rig/utun_shim.h"

namespace {

using namespace quorb;
using namespace quorb::test;
using namespace std::chrono_literals;

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

std::string service_config(const std::string& platform) {
  MobileInput in;
  in.tun = true;
  in.platform = platform;
  in.proxy_mode = "direct";
  return built_text(built_mobile_config(in));
}

double iperf_mbps(const TunRig& rig, std::uint16_t port, int seconds) {
  auto r = run_command(rig.in_client({"iperf3", "-c", kTestHostV4, "-p", std::to_string(port), "-t",
                                      std::to_string(seconds), "-J"}),
                       std::chrono::seconds(seconds + 30));
  auto v = json::parse_value(r.out);
  if (!v) return 0;
  try {
    return (*v)["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
  } catch (...) {
    return 0;
  }
}

double queued_round(TunRig& rig, std::uint16_t port, int seconds) {
  QuorbMobileService* s = quorb_mobile_service_create(service_config("linux").c_str());
  if (!s || quorb_mobile_service_start(s) != 0) {
    std::fprintf(stderr, "start: %s\n", quorb_last_error());
    return 0;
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
  const double mbps = iperf_mbps(rig, port, seconds);
  quorb_mobile_service_stop(s);
  stop = true;
  in.join();
  out.join();
  quorb_mobile_service_destroy(s);
  return mbps;
}

double descriptor_round(TunRig& rig, std::uint16_t port, int seconds) {
  UtunShim shim(rig.tun_fd());
  QuorbMobileService* s = quorb_mobile_service_create(service_config("macos").c_str());
  if (!s || quorb_mobile_service_start_macos_utun_fd(s, shim.engine_fd()) != 0) {
    std::fprintf(stderr, "start: %s\n", quorb_last_error());
    return 0;
  }
  shim.close_engine_end();
  const double mbps = iperf_mbps(rig, port, seconds);
  quorb_mobile_service_stop(s);
  quorb_mobile_service_destroy(s);
  return mbps;
}

}  // namespace

int main(int argc, char** argv) {
  reexec_in_private_namespaces(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  TunRig rig;

  // RSS added by a started idle service (TUN on, queued), first, so that the
  // mobile runtime's threads count too.
  const long before = rss_kib();
  QuorbMobileService* s = quorb_mobile_service_create(service_config("linux").c_str());
  if (!s || quorb_mobile_service_start(s) != 0) {
    std::fprintf(stderr, "start: %s\n", quorb_last_error());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const long after = rss_kib();
  std::printf("RSS added by a started idle service: %ld KiB (goal <= 4096 KiB)\n", after - before);
  quorb_mobile_service_stop(s);
  quorb_mobile_service_destroy(s);

  const std::uint16_t port = free_tcp_port();
  PeerProcess iperf("iperf3");
  iperf.start({"iperf3", "-s", "-p", std::to_string(port)});
  iperf.wait_tcp_listening(port);
  double queued = 0, direct = 0;
  for (int r = 0; r < rounds; ++r) {
    const double q = queued_round(rig, port, seconds);
    const double d = descriptor_round(rig, port, seconds);
    std::printf("round %d  queued (feed/poll pump) %8.1f Mbit/s   descriptor (utun shim) %8.1f Mbit/s\n", r + 1, q, d);
    queued += q;
    direct += d;
  }
  std::printf("queued / direct: %.0f %% (goal >= 80 %%)\n", direct > 0 ? 100.0 * queued / direct : 0.0);
  return 0;
}
