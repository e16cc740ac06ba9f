// curl (SOCKS5, HTTP forward, HTTP CONNECT) and SOCKS5 UDP through the local
// proxy of a client made from a Zephel document with a zephel_af_* profile,
// against the Zephel stand-in over TLS. The stand-in accepts only the path,
// content type, magic and opening frame that profile derives.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/zephel_standin.h"
#include "ffi/origin_hosts.h"
#include "quorb/quorb.h"
#include "support/echo_server.h"
#include "support/http_origin.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"

namespace {

using quorb::test::TestSocket;

// UDP ASSOCIATE on the proxy; the relay's port (the reply's IPv4 address is
// the proxy's own loopback address).
std::uint16_t socks5_udp_associate(TestSocket& control) {
  control.send_all(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(control.read_exactly(2), std::string("\x05\x00", 2));
  control.send_all(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  const std::string reply = control.read_exactly(10);
  EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
  return static_cast<std::uint16_t>((static_cast<unsigned char>(reply[8]) << 8) | static_cast<unsigned char>(reply[9]));
}

// The SOCKS5 UDP header for a domain target, then the payload.
std::string socks5_udp_datagram(const std::string& host, std::uint16_t port, const std::string& payload) {
  std::string d("\x00\x00\x00\x03", 4);
  d.push_back(static_cast<char>(host.size()));
  d += host;
  d.push_back(static_cast<char>(port >> 8));
  d.push_back(static_cast<char>(port & 0xff));
  return d + payload;
}

// The size of a SOCKS5 UDP reply's header, or 0 when it is malformed.
std::size_t socks5_udp_header_size(const std::string& d) {
  if (d.size() < 5 || d[0] != 0 || d[1] != 0 || d[2] != 0) return 0;
  std::size_t n = 0;
  switch (d[3]) {
    case 1: n = 4 + 4 + 2; break;
    case 4: n = 4 + 16 + 2; break;
    case 3: n = 4 + 1 + static_cast<unsigned char>(d[4]) + 2; break;
    default: return 0;
  }
  return d.size() >= n ? n : 0;
}

TEST(ZephelClient, CurlAndUdpThroughTheLocalProxy) {
  quorb::test::resolve_origin_test_to_loopback();
  quorb::test::HttpOrigin origin;
  quorb::test::UdpEchoServer udp_origin;
  quorb::test::ZephelStandIn node({"--af", "--af-prefix", "/assets", "--af-suffix", ".woff2", "--magic-mode", "table",
                                   "--polymorphism", "--ticket", "tk", "--quiet-data"},
                                  true);
  const std::string config = fmt::format(
      R"({{"tag":"zephel-node","server_addr":"127.0.0.1","server_port":{},"protocol":"zephel","zephel_psk":"{}",)"
      R"("zephel_ticket_id":"tk","sni":"localhost","ca_cert_path":"{}","zephel_af_enabled":true,)"
      R"("zephel_af_path_mode":"assets","zephel_af_path_prefix":"/assets","zephel_af_path_suffix":".woff2",)"
      R"("zephel_af_magic_mode":"table","zephel_af_handshake_polymorphism":true,"proxy_mode":"global"}})",
      node.port, quorb::test::ZephelStandIn::kPskHex, node.cert.cert.string());
  QuorbClient* client = quorb_client_create(config.c_str());
  ASSERT_NE(client, nullptr) << quorb_last_error();
  const int port = quorb_local_proxy_start(client, "127.0.0.1:0");
  ASSERT_GT(port, 0) << quorb_last_error();
  const std::string proxy = fmt::format("127.0.0.1:{}", port);

  // Three ways in, one transfer each: SOCKS5 with the host name, HTTP forward
  // (absolute URI) and HTTP CONNECT.
  quorb::test::TempDir out("quorb-zephel-curl");
  const int body = 200000;
  const std::vector<std::vector<std::string>> ways = {{"--socks5-hostname", proxy},
                                                      {"-x", "http://" + proxy},
                                                      {"-p", "-x", "http://" + proxy}};
  for (std::size_t i = 0; i < ways.size(); ++i) {
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "--max-time", "20", "-w", "%{http_code}"};
    argv.insert(argv.end(), ways[i].begin(), ways[i].end());
    const auto file = out.file(fmt::format("body{}", i));
    argv.insert(argv.end(), {"-o", file.string(), fmt::format("http://origin.test:{}/bytes?n={}", origin.port(), body)});
    auto r = quorb::test::run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << ways[i][0] << ": " << r.err << "\n" << node.process->log_tail();
    EXPECT_EQ(r.out, "200") << ways[i][0];
    EXPECT_TRUE(quorb::test::read_file(file) == quorb::test::pattern_bytes(body)) << ways[i][0];
  }

  // SOCKS5 UDP: datagrams to origin.test come back whole through the node.
  TestSocket control = TestSocket::connect_tcp(static_cast<std::uint16_t>(port));
  const std::uint16_t relay = socks5_udp_associate(control);
  ASSERT_NE(relay, 0);
  TestSocket udp = TestSocket::udp();
  for (std::size_t n : {1u, 512u, 1400u}) {
    const std::string payload = quorb::test::pattern_bytes(n, n);
    udp.send_to(relay, socks5_udp_datagram("origin.test", udp_origin.port(), payload));
    const std::string answer = udp.receive();
    const std::size_t head = socks5_udp_header_size(answer);
    ASSERT_NE(head, 0u) << n;
    EXPECT_TRUE(answer.substr(head) == payload) << n;
  }
  EXPECT_EQ(udp_origin.datagrams(), 3u);

  // Everything went through the stand-in on the profile's path.
  const auto requests = node.lines("request ");
  ASSERT_FALSE(requests.empty());
  for (const auto& line : requests) {
    EXPECT_NE(line.find("scheme=https"), std::string::npos) << line;
    EXPECT_NE(line.find("path=/assets/"), std::string::npos) << line;
    EXPECT_NE(line.find(".woff2 "), std::string::npos) << line;
  }
  EXPECT_EQ(node.count("reject "), 0u);
  EXPECT_EQ(node.count("auth-fail "), 0u);
  EXPECT_GE(node.count(fmt::format("target=origin.test:{}", origin.port())), 3u);
  EXPECT_GE(node.count(fmt::format("target=origin.test:{}", udp_origin.port())), 1u);

  EXPECT_EQ(quorb_local_proxy_stop(client), 0);
  quorb_client_destroy(client);
}

}  // namespace
