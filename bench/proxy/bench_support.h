#pragma once
// Helpers of the side-by-side proxy benchmarks: a process's CPU time and
// resident memory, the load average, and idle SOCKS5 tunnels.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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

// Opens n SOCKS5 tunnels through the proxy on socks_port to the echo server
// (named [::ffff:127.0.0.1], not a loopback target for libquorb) and keeps
// them idle. With ping, one echo round trip first: the tunnel is through,
// past every handshake.
inline std::vector<int> idle_tunnels(std::uint16_t socks_port, std::uint16_t echo, int n, bool ping = false) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(socks_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    unsigned char req[] = {5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1,
                           static_cast<unsigned char>(echo >> 8), static_cast<unsigned char>(echo & 0xff)};
    unsigned char reply[12];
    if (::send(fd, req, sizeof req, 0) != sizeof req || ::recv(fd, reply, sizeof reply, MSG_WAITALL) != 12 ||
        reply[3] != 0) {
      ::close(fd);
      break;
    }
    char byte = 'p';
    if (ping && (::send(fd, &byte, 1, 0) != 1 || ::recv(fd, &byte, 1, MSG_WAITALL) != 1)) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace quorb::bench
