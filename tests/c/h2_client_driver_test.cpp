// Runs the C test program of the HTTP/2 health-check exports against its
// peers: the Node.js health server (HTTP/2 over TLS, with and without ALPN,
// and on ::1), a Node.js TLS server that picks http/1.1, and nghttpd with and
// without TLS. Certificates are made per test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quorb::test::PeerProcess;

void run_program(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), QUORB_H2_CLIENT_API_TEST);
  if (!env.empty()) {
    args.insert(args.begin(), env.begin(), env.end());
    args.insert(args.begin(), "env");
  }
  auto r = quorb::test::run_command(args, 120s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The health server on host:port ("0" picks a free one); returns its port.
std::uint16_t start_health_server(PeerProcess& p, const quorb::test::TestCertificate& cert, const std::string& host,
                                  std::uint16_t port, const std::string& alpn = "h2") {
  p.start({"node", (quorb::test::peers_dir() / "h2-health-server.mjs").string(), "--host", host, "--port",
           std::to_string(port), "--cert", cert.cert.string(), "--key", cert.key.string(), "--alpn", alpn});
  auto line = p.wait_output("listening ");
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.find("listening ") + 10)));
}

TEST(H2ClientCApi, HealthRequestsAgainstNodeHttp2) {
  quorb::test::TempDir dir("quorb-h2-health");
  // A server name that, with ":" and the port, makes an 11-byte authority.
  PeerProcess server("h2-health-server");
  // The name must be in the certificate before the port is known: reserve one.
  std::uint16_t port = quorb::test::free_tcp_port();
  const std::string short_name = std::string(10 - std::to_string(port).size(), 'h').replace(1, 1, ".");
  auto cert = quorb::test::make_test_certificate(dir.path(), {short_name});
  port = start_health_server(server, cert, "127.0.0.1", port);
  ASSERT_EQ(short_name.size() + 1 + std::to_string(port).size(), 11u);
  const auto log = dir.file("h2.log");
  run_program({"health", std::to_string(port), cert.cert.string(), short_name, log.string()},
              {"QUORB_SDK_LOG_PATH=" + log.string(), "QUORB_SDK_LOG=debug"});
}

TEST(H2ClientCApi, ConnectionSetUp) {
  quorb::test::TempDir dir("quorb-h2-setup");
  auto cert = quorb::test::make_test_certificate(dir.path());
  PeerProcess health("h2-health-server"), no_alpn("h2-health-server-no-alpn"), v6("h2-health-server-v6");
  auto health_port = start_health_server(health, cert, "127.0.0.1", 0);
  auto no_alpn_port = start_health_server(no_alpn, cert, "127.0.0.1", 0, "none");
  // ::1 on 8443 as the usual case; any free port when 8443 is taken.
  std::uint16_t v6_port = 0;
  try {
    v6_port = start_health_server(v6, cert, "::1", 8443);
  } catch (const quorb::test::PeerError&) {
  }
  PeerProcess v6_fallback("h2-health-server-v6-any");
  if (v6_port == 0) v6_port = start_health_server(v6_fallback, cert, "::1", 0);

  PeerProcess alpn("tls-node-server");
  const auto alpn_port = quorb::test::free_tcp_port();
  alpn.start({"node", (quorb::test::peers_dir() / "tls-node-server.mjs").string(), std::to_string(alpn_port),
              cert.cert.string(), cert.key.string(), "http/1.1,H2"});
  alpn.wait_tcp_listening(alpn_port);

  const auto log = dir.file("h2.log");
  run_program({"setup", std::to_string(health_port), cert.cert.string(), std::to_string(no_alpn_port),
               std::to_string(alpn_port), std::to_string(v6_port), log.string()},
              {"QUORB_SDK_LOG_PATH=" + log.string(), "QUORB_SDK_LOG=info"});
}

TEST(H2ClientCApi, Nghttpd) {
  quorb::test::TempDir dir("quorb-h2-nghttpd");
  auto cert = quorb::test::make_test_certificate(dir.path());
  const auto docroot = dir.path() / "docroot";
  std::filesystem::create_directories(docroot);
  std::ofstream(docroot / "hello.txt") << "hello\n";

  PeerProcess tls("nghttpd-tls"), plain("nghttpd-plain");
  const auto tls_port = quorb::test::free_tcp_port();
  tls.start({"nghttpd", "-a", "127.0.0.1", "-d", docroot.string(), std::to_string(tls_port), cert.key.string(),
             cert.cert.string()});
  tls.wait_tcp_listening(tls_port);
  const auto plain_port = quorb::test::free_tcp_port();
  plain.start({"nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", docroot.string(), std::to_string(plain_port)});
  plain.wait_tcp_listening(plain_port);

  run_program({"nghttpd", std::to_string(tls_port), cert.cert.string(), std::to_string(plain_port)});
}

}  // namespace
