/*
 * Runs a peer program for one test in a forked child that leads its own process group and writes
 * its stdout and stderr to a temporary log file. The constructor polls a loopback TCP connect on
 * the given port until it succeeds, for up to 300 tries 50 ms apart, about 15 seconds. It throws,
 * with the log's contents, if the child exits first or never listens. stop, also run by the
 * destructor, signals the whole group, reaps the child and deletes the log, so log() is only
 * useful before it. start_node_peer fills in a free port and the node command line.
 */
#pragma once
// A peer program for one test: started in its own process group, output to
// a log file, waited for until it listens, stopped by pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

namespace quorb::test {

inline std::filesystem::path source_dir() {
  // This header sits two directories below the source root (tests/transport), so three parent_path
  // calls reach the root.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}
inline std::filesystem::path peer_file(const std::string& name) { return source_dir() / "tests" / "peers" / name; }

class LocalPeer {
 public:
  LocalPeer(std::vector<std::string> argv, std::uint16_t port) : port_(port) {
    // The test process's pid and the port both go into the name, so peers of concurrent test runs
    // or of different ports do not share a log.
    log_ = std::filesystem::temp_directory_path() /
           ("quorb-peer-" + std::to_string(::getpid()) + "-" + std::to_string(port) + ".log");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      FILE* f = std::fopen(log_.c_str(), "w");
      // If the log cannot be opened, the child keeps writing to the parent's stdout and stderr.
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      // Exit code 127 when exec fails; the parent's polling loop then sees the exit and throws
      // with whatever the log holds.
      _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      if (listening()) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is already reaped, so pid_ is cleared to keep stop() from signalling or
        // waiting on a pid that no longer belongs to it.
        pid_ = -1;
        throw std::runtime_error("peer exited: " + log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A throwing constructor never runs the destructor, so the peer must be stopped here before
    // giving up.
    stop();
    throw std::runtime_error("peer did not listen: " + log());
  }
  ~LocalPeer() { stop(); }
  LocalPeer(const LocalPeer&) = delete;
  LocalPeer& operator=(const LocalPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      // SIGTERM goes to the whole group (negative pid); the leader gets up to 60 polls 50 ms
      // apart, about 3 seconds, to exit.
      for (int i = 0; i < 60 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    std::error_code ec;
    // The error_code overload keeps a missing log file from throwing, which matters because stop
    // runs both explicitly and again from the destructor.
    std::filesystem::remove(log_, ec);
  }

 private:
  bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect is the only readiness test; any failure, including refusal while the
    // peer starts, reports not yet listening.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::uint16_t port_;
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// A Node.js peer script of tests/peers/, given its port as first argument.
inline std::unique_ptr<LocalPeer> start_node_peer(const std::string& script, std::vector<std::string> args = {}) {
  auto port = free_tcp_port();
  // The port always comes right after the script path; extra arguments follow it.
  std::vector<std::string> argv{"node", peer_file(script).string(), std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<LocalPeer>(std::move(argv), port);
}

}  // namespace quorb::test
