// The real peers come up from their templates on free loopback ports, carry
// traffic (driven by their own clients and curl) and are gone after teardown.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "base/bytes.h"
#include "support/echo_server.h"
#include "support/http_origin.h"
#include "support/peers.h"
#include "support/test_socket.h"

namespace quorb::test {
namespace {

using namespace std::chrono_literals;

// No process is left in the group of a stopped peer (pid is the group id).
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// `-sS` hides progress output but keeps errors on stderr. `--max-time 20` makes a stuck proxy fail
// the test instead of hanging it.
CommandResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

// GET /bytes through a SOCKS5 proxy; the body must be the pattern.
void expect_bytes_through_socks(std::uint16_t socks_port, const HttpOrigin& origin, std::size_t n = 100000) {
  // `--socks5-hostname` hands the host name to the proxy to resolve, rather than resolving it
  // locally.
  auto r = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port),
                 origin.url() + "/bytes?n=" + std::to_string(n)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The size is checked first, so a truncated body reports its length before the full comparison.
  EXPECT_EQ(r.out.size(), n);
  EXPECT_TRUE(r.out == pattern_bytes(n));
}

// One datagram to 127.0.0.1:target through a SOCKS5 UDP association and its
// answer. Loopback may drop the first datagram while the relay sets up, so
// it is sent again a few times.
std::string socks5_udp_roundtrip(std::uint16_t socks_port, std::uint16_t target, const std::string& payload) {
  auto control = TestSocket::connect_tcp(socks_port);
  control.send_all(std::string("\x05\x01\x00", 3));
  if (control.read_exactly(2) != std::string("\x05\x00", 2)) throw std::runtime_error("SOCKS5 greeting refused");
  control.send_all(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  auto head = control.read_exactly(4);
  if (head[1] != 0) throw std::runtime_error("UDP ASSOCIATE refused: " + std::to_string(head[1]));
  // Byte 3 of the reply is the address type: 1 means 4 address bytes and 4 means 16. Any other
  // value is read as a domain name whose length byte follows.
  std::size_t addr_len = head[3] == 1 ? 4 : head[3] == 4 ? 16 : static_cast<std::uint8_t>(control.read_exactly(1)[0]);
  auto bound = control.read_exactly(addr_len + 2);
  // The relay port is the big-endian pair after the address. For an IPv4 reply, `bound` holds 4
  // address bytes and the port sits at offset 4.
  const auto relay_port = load_be16(reinterpret_cast<const std::uint8_t*>(bound.data()) + addr_len);

  std::string datagram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  datagram += static_cast<char>(target >> 8);
  datagram += static_cast<char>(target & 0xff);
  datagram += payload;
  // The 2 s timeout makes `receive` throw on a lost datagram, so the loop resends. The fifth
  // failure is rethrown.
  auto udp = TestSocket::udp(false, 2s);
  for (int attempt = 1;; ++attempt) {
    udp.send_to(relay_port, datagram);
    try {
      auto reply = udp.receive();
      if (reply.size() < 10) throw std::runtime_error("short SOCKS5 UDP reply");
      // Only the 10-byte IPv4 form of the reply header is stripped.
      return reply.substr(10);
    } catch (const std::runtime_error&) {
      if (attempt == 5) throw;
    }
  }
}

TEST(HttpOriginWithCurl, ServesPathsAndKeepsConnectionsAlive) {
  HttpOrigin origin(true);
  // Two URLs in one curl run reuse a single keep-alive connection.
  auto r = curl({origin.url() + "/", origin.url() + "/bytes?n=5000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == "hello" + pattern_bytes(5000));
  EXPECT_EQ(origin.accepted(), 1u);  // both over one connection

  r = curl({"-o", "/dev/null", "-w", "%{http_code}", origin.url() + "/generate_204"});
  EXPECT_EQ(r.out, "204");
  // `-I` sends HEAD. The `[::1]` address shows that an origin built with `true` also serves IPv6.
  r = curl({"-I", "http://[::1]:" + std::to_string(origin.port()) + "/bytes?n=123"});
  EXPECT_THAT(r.out, ::testing::HasSubstr("Content-Length: 123\r\n"));
  EXPECT_EQ(origin.requests().back().method, "HEAD");
}

struct SsCase {
  const char* name;
  const char* method;
  const char* obfs;
};

class ShadowsocksSmoke : public ::testing::TestWithParam<SsCase> {};

TEST_P(ShadowsocksSmoke, RelaysTcpAndUdpThenStops) {
  HttpOrigin origin;
  UdpEchoServer udp_echo;
  pid_t server_group = -1, local_group = -1;
  {
    // The peers live in an inner scope, so their destructors have already stopped them before the
    // process-group checks run.
    SsServer server({.method = GetParam().method, .obfs = GetParam().obfs});
    SsLocal local(server);
    server_group = server.process().pid();
    local_group = local.process().pid();
    expect_bytes_through_socks(local.socks_port(), origin);
    EXPECT_EQ(socks5_udp_roundtrip(local.socks_port(), udp_echo.port(), "ping over udp"), "ping over udp");
  }
  EXPECT_TRUE(group_gone(server_group));  // with obfs, the plugin too
  EXPECT_TRUE(group_gone(local_group));
}

// The `name` field becomes each instance's test-name suffix.
INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksSmoke,
                         ::testing::Values(SsCase{"aes256gcm", "aes-256-gcm", ""},
                                           SsCase{"chacha20", "chacha20-ietf-poly1305", ""},
                                           SsCase{"obfs_http", "aes-256-gcm", "http"},
                                           SsCase{"obfs_tls", "chacha20-ietf-poly1305", "tls"}),
                         [](const auto& info) { return std::string(info.param.name); });

using V2rayCase = std::tuple<V2rayProtocol, V2rayTransport>;

class V2raySmoke : public ::testing::TestWithParam<V2rayCase> {};

TEST_P(V2raySmoke, RelaysThroughServerThenStops) {
  HttpOrigin origin;
  UdpEchoServer udp_echo;
  V2rayOptions options{.protocol = std::get<0>(GetParam()), .transport = std::get<1>(GetParam())};
  pid_t server_group = -1;
  {
    V2rayServer server(options);
    V2rayClient client(server);
    server_group = server.process().pid();
    expect_bytes_through_socks(client.socks_port(), origin);
    // The UDP round trip is checked only with the plain `tcp` transport.
    if (options.transport == V2rayTransport::tcp) {
      EXPECT_EQ(socks5_udp_roundtrip(client.socks_port(), udp_echo.port(), "udp payload"), "udp payload");
    }
  }
  EXPECT_TRUE(group_gone(server_group));
}

INSTANTIATE_TEST_SUITE_P(
    Inbounds, V2raySmoke,
    ::testing::Combine(::testing::Values(V2rayProtocol::vmess, V2rayProtocol::vless, V2rayProtocol::trojan,
                                         V2rayProtocol::shadowsocks),
                       ::testing::Values(V2rayTransport::tcp, V2rayTransport::tls, V2rayTransport::ws,
                                         V2rayTransport::ws_tls, V2rayTransport::h2_tls)),
    [](const auto& info) {
      std::string name = std::string(to_string(std::get<0>(info.param))) + "_" + to_string(std::get<1>(info.param));
      // gtest parameter names allow only letters, digits and underscores, so any `-` from the
      // protocol or transport names is replaced.
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(TrojanSmoke, RelaysAndFallsBackThenStops) {
  HttpOrigin origin;
  pid_t server_group = -1;
  {
    // Traffic that is not trojan falls back to the HTTP origin, whose `/` answers `hello`.
    TrojanServer server({.fallback_port = origin.port()});
    TrojanClient client(server);
    server_group = server.process().pid();
    expect_bytes_through_socks(client.socks_port(), origin);
    // Not a trojan request: the server hands the TLS stream to its fallback.
    auto r = curl({"--cacert", server.certificate().cert.string(),
                   "https://localhost:" + std::to_string(server.port()) + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
  }
  EXPECT_TRUE(group_gone(server_group));
}

TEST(PeerFailure, RefusedConfigFailsWithThePeersOwnComplaint) {
  try {
    // A rejected config makes the constructor throw `PeerError`. Its message carries the peer's
    // own stderr line.
    V2rayServer server({.uuid = "not-a-uuid"});
    ADD_FAILURE() << "v2ray accepted a bad id";
  } catch (const PeerError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("exited with code"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("invalid UUID: not-a-uuid"));
  }
}

}  // namespace
}  // namespace quorb::test
