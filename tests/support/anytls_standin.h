#pragma once
// The AnyTLS stand-in server (tests/peers/anytls-server.mjs) for one test,
// on a free loopback port with a certificate of its own.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"

namespace quorb::test {

struct AnyTlsStandIn {
  static constexpr const char* kPassword = "anytls-test-password";

  std::unique_ptr<PeerProcess> process = std::make_unique<PeerProcess>("anytls-server");
  TestCertificate cert;
  std::uint16_t port = 0;

  // port 0: a free one.
  explicit AnyTlsStandIn(std::vector<std::string> extra = {}, std::uint16_t fixed_port = 0) {
    cert = make_test_certificate(process->dir());
    port = fixed_port ? fixed_port : free_tcp_port();
    std::vector<std::string> argv = {"node",   (peers_dir() / "anytls-server.mjs").string(),
                                     "--port", std::to_string(port),
                                     "--cert", cert.cert.string(),
                                     "--key",  cert.key.string(),
                                     "--password", kPassword};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process->start(argv);
    process->wait_tcp_listening(port);
  }

  std::string wait(std::string_view needle) { return process->wait_output(needle); }
  // Lines of the log holding needle.
  std::vector<std::string> lines(std::string_view needle) const {
    std::ifstream in(process->log_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  // The count of authenticated sessions so far.
  std::size_t sessions() const { return lines("sessions ").size(); }
  // Waits until the stand-in has counted n sessions, then gives its count
  // (more than n when further ones came).
  std::size_t sessions_after(std::size_t n) {
    wait("sessions " + std::to_string(n));
    return sessions();
  }
};

}  // namespace quorb::test
