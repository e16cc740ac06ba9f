#pragma once
// Helpers of the side-by-side proxy benchmarks: a process's CPU time and
// resident memory, the load average, and idle SOCKS5 tunnels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quorb::bench {

// CPU seconds (user and system) a process used so far.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Why a tunnel of idle_tunnels failed: its number (from 0), the step, and
// the reply code or system error.
inline std::string tunnel_failure(int i, const char* step, const std::string& why) {
  return "tunnel " + std::to_string(i) + ": " + step + " failed (" + why + ")";
}

inline std::string recv_failure(ssize_t got, std::size_t wanted) {
  if (got < 0) return std::strerror(errno);
  return "closed after " + std::to_string(got) + " of " + std::to_string(wanted) + " bytes";
}

// Opens n SOCKS5 tunnels through the proxy on socks_port to the echo server
// (named [::ffff:127.0.0.1], not a loopback target for libquorb) and keeps
// them idle. With ping, one echo round trip first: the tunnel is through,
// past every handshake. Stops at the first failure, told in *failure.
inline std::vector<int> idle_tunnels(std::uint16_t socks_port, std::uint16_t echo, int n, bool ping = false,
                                     std::string* failure = nullptr) {
  std::vector<int> fds;
  std::chrono::steady_clock::time_point started;
  auto fail = [&](int fd, std::string why) {
    ::close(fd);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (failure) *failure = std::move(why) + " " + std::to_string(ms) + " ms into the tunnel";
  };
  for (int i = 0; i < n; ++i) {
    started = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      if (failure) *failure = tunnel_failure(i, "socket", std::strerror(errno));
      break;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(socks_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      fail(fd, tunnel_failure(i, "connect", std::strerror(errno)));
      break;
    }
    unsigned char req[] = {5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1,
                           static_cast<unsigned char>(echo >> 8), static_cast<unsigned char>(echo & 0xff)};
    unsigned char reply[12];
    if (::send(fd, req, sizeof req, 0) != sizeof req) {
      fail(fd, tunnel_failure(i, "SOCKS5 request", std::strerror(errno)));
      break;
    }
    if (const ssize_t got = ::recv(fd, reply, sizeof reply, MSG_WAITALL); got != sizeof reply) {
      // A failure reply is shorter when the proxy closes after it.
      fail(fd, tunnel_failure(i, "SOCKS5 reply",
                              got >= 4 ? "reply code " + std::to_string(reply[3]) : recv_failure(got, sizeof reply)));
      break;
    }
    if (reply[3] != 0) {
      fail(fd, tunnel_failure(i, "SOCKS5 reply", "reply code " + std::to_string(reply[3])));
      break;
    }
    char byte = 'p';
    if (ping && ::send(fd, &byte, 1, 0) != 1) {
      fail(fd, tunnel_failure(i, "ping send", std::strerror(errno)));
      break;
    }
    if (ping) {
      if (const ssize_t got = ::recv(fd, &byte, 1, MSG_WAITALL); got != 1) {
        fail(fd, tunnel_failure(i, "ping echo", recv_failure(got, 1)));
        break;
      }
    }
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace quorb::bench
