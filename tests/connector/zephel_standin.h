/*
 * Starts a Node peer script on a free TCP port with a fixed pre-shared key, and optionally TLS
 * with a generated certificate. The constructor blocks until the peer accepts TCP connections. The
 * test can then wait for output, or collect, count and poll for log lines containing a given
 * substring. The constructor needs its steps in order: pick the port, build the arguments, write
 * the certificate into the process directory, append the caller's arguments, then start and wait.
 */
#pragma once
// The Zephel stand-in server (tests/peers/zephel-server.mjs) for one test.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"

namespace quorb::test {

struct ZephelStandIn {
  static constexpr const char* kPskHex = "7a657068656c2d746573742d6b6579";

  // The process object exists before the constructor body runs, so its directory can hold the
  // certificate before the server starts.
  std::unique_ptr<PeerProcess> process = std::make_unique<PeerProcess>("zephel-server");
  TestCertificate cert;
  std::uint16_t port = 0;

  // tls: with a certificate of its own (valid for localhost).
  explicit ZephelStandIn(std::vector<std::string> extra = {}, bool tls = false) {
    // The port is chosen before the argument list is built, because it is passed with --port and
    // also waited on after start.
    port = free_tcp_port();
    std::vector<std::string> argv = {"node", (peers_dir() / "zephel-server.mjs").string(), "--port",
                                      std::to_string(port), "--psk", kPskHex};
    if (tls) {
      cert = make_test_certificate(process->dir());
      argv.insert(argv.end(), {"--cert", cert.cert.string(), "--key", cert.key.string()});
    }
    // The caller's extra arguments go after all built-in ones.
    argv.insert(argv.end(), extra.begin(), extra.end());
    process->start(argv);
    // The constructor returns only once the port is listening.
    process->wait_tcp_listening(port);
  }

  // The same key that the server receives with --psk, as raw bytes.
  static Bytes psk() { return *hex_decode(kPskHex); }
  std::string wait(std::string_view needle) { return process->wait_output(needle); }
  // Rereads the whole log from its start on each call and keeps every line that contains the
  // needle anywhere. An empty needle matches every line.
  std::vector<std::string> lines(std::string_view needle) const {
    std::ifstream in(process->log_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  std::size_t count(std::string_view needle) const { return lines(needle).size(); }
  // Polls the log until needle shows n times (or the limit passes).
  bool wait_count(std::string_view needle, std::size_t n,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Passes as soon as the count reaches n or more. It rereads the whole log every 10 ms, and
    // returns false only after the limit has passed with fewer matches.
    while (count(needle) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

}  // namespace quorb::test
