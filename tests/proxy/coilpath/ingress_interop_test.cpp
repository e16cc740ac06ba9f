// The CoilPath ingress against the stand-in node: curl end to end, the
// target header, carrier reuse and eviction, limits, stop, and the carrier
// connect against nghttpd and Node TLS servers.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/timeout.h"
#include "connector/proxy_connector.h"
#include "crypto/hash.h"
#include "proxy/coilpath/ingress.h"
#include "proxy/local_proxy.h"
#include "../proxy_test_support.h"
#include "quorb/quorb.h"
#include "support/async_test.h"
#include "support/coilpath_standin.h"
#include "support/echo_server.h"
#include "support/fd_count.h"
#include "support/http_origin.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"

namespace quorb::proxy::coilpath {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using quorb::test::run_async;
using quorb::test::TestSocket;
using connector::coilpath::build_coilpath_ingress_client_config;
using connector::coilpath::certificate_spki_sha256;
using connector::coilpath::CoilPathLocalProxySettings;
using connector::coilpath::CoilPathSettingsMap;
using connector::coilpath::connect_coilpath_node;
using connector::coilpath::kProfile;
using connector::coilpath::StandIn;
using Event = CoilPathIngressEvent;

// Names that must pass a node resolve to loopback in a private mount
// namespace (own /etc/hosts), set up on the main thread before any test, so
// that every later thread and peer sees it.
class PrivateHosts : public testing::Environment {
 public:
  // unshare gives this process its own mount namespace. Remounting / as recursive private keeps
  // the bind mount below from spreading to the host's namespace.
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    auto hosts = dir_.write("hosts", quorb::test::read_file("/etc/hosts") +
                                         "\n127.0.0.1 origin.test dual.test\n::1 dual.test\n");
    // Bind-mounting the copy over /etc/hosts makes name lookups in this process, and in the
    // children it starts, read the copy.
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }

 private:
  quorb::test::TempDir dir_{"quorb-hosts"};
};
// Registered during static initialisation, so gtest runs SetUp once before the first test; gtest
// takes ownership of the environment.
[[maybe_unused]] testing::Environment* const kPrivateHosts = testing::AddGlobalTestEnvironment(new PrivateHosts);

// Renders each event as one line. Ingress::connection filters on the prefixes "accepted N ",
// "stage N ", "error N " and "closed N ", so changing a format here breaks those filters. Any
// variant not matched above takes the last branch and prints as the max-connections-exceeded form.
std::string text_of(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Event::ConnectionAccepted>) {
          return fmt::format("accepted {} active={}", v.connection_id, v.active_connections);
        } else if constexpr (std::is_same_v<V, Event::ConnectionStage>) {
          // A stage with no detail prints without a trailing space, for example "stage 1
          // relay_stream_done".
          return fmt::format("stage {} {}{}{}", v.connection_id, v.stage, v.detail.empty() ? "" : " ", v.detail);
        } else if constexpr (std::is_same_v<V, Event::ConnectionClosed>) {
          return fmt::format("closed {} active={}", v.connection_id, v.active_connections);
        } else if constexpr (std::is_same_v<V, Event::ConnectionError>) {
          return fmt::format("error {} {}", v.connection_id, v.message);
        } else {
          return fmt::format("exceeded max={} active={}", v.max_connections, v.active_connections);
        }
      },
      e.value);
}

// A running ingress on the test runtime and the events it sent.
struct Ingress {
  std::unique_ptr<CoilPathIngress> ingress;
  // Every event received so far, as text and in arrival order. until and connection only ever
  // append to it.
  std::vector<std::string> seen;

  // Starts the ingress synchronously on the test runtime. A start error is thrown, so the test
  // fails while constructing the ingress.
  explicit Ingress(CoilPathLocalProxySettings settings, CoilPathIngressOptions options = {}) {
    auto r = run_async(start_coilpath_ingress(std::move(settings), std::move(options)));
    if (!r) throw std::runtime_error(r.error());
    ingress = std::move(*r);
  }
  std::uint16_t port() const { return ingress->local_addr().port(); }

  // Events from `from` on until one holds needle (10 s at most); the new
  // ones by default; all of them in order.
  std::vector<std::string> until(std::string_view needle, std::optional<std::size_t> start = std::nullopt) {
    // When start is given, for example 0 from connection, an event recorded before this call can
    // satisfy the search.
    const auto from = start.value_or(seen.size());
    for (;;) {
      // Rescans from `from` after each new event. The return is the whole slice from `from` to the
      // newest event, not just up to the match.
      for (auto i = from; i < seen.size(); ++i) {
        if (seen[i].find(needle) != std::string::npos) return {seen.begin() + static_cast<long>(from), seen.end()};
      }
      // Each wait has its own 10 s limit. A time-out or a closed event channel throws, and the
      // needle appears in the message.
      auto e = run_async(with_timeout(ingress->events()->receive(), std::chrono::seconds(10)));
      if (!e || !*e) throw std::runtime_error("no event holding " + std::string(needle));
      seen.push_back(text_of(**e));
    }
  }
  // Events of one connection (10 s for its close).
  std::vector<std::string> connection(std::uint64_t id) {
    // The trailing space keeps "closed 1 " from matching "closed 10 active=...". Searching from 0
    // lets a close that was already recorded count.
    until(fmt::format("closed {} ", id), 0);
    std::vector<std::string> out;
    for (const auto& s : seen) {
      // Comparing find with 0 matches only at the start of a line, so another connection's line
      // whose detail mentions this id is not picked up.
      if (s.find(fmt::format("stage {} ", id)) == 0 || s.find(fmt::format("error {} ", id)) == 0 ||
          s.find(fmt::format("accepted {} ", id)) == 0 || s.find(fmt::format("closed {} ", id)) == 0)
        out.push_back(s);
    }
    return out;
  }
};

// Builds the header the ingress looks for. It is the literal magic, then a big-endian 16-bit
// length and the bytes of the prefix, the same for the host, and then the port as 16 bits. Prefix
// "ab", host "h" and port 80 give the magic, 00 02 'a' 'b', 00 01 'h', 00 50.
std::string raw_target_header(std::string_view prefix, std::string_view host, std::uint16_t port) {
  std::string h = "VAROZUDA1";
  auto u16 = [&](std::size_t v) {
    h.push_back(static_cast<char>(v >> 8));
    h.push_back(static_cast<char>(v & 0xff));
  };
  u16(prefix.size());
  h += prefix;
  u16(host.size());
  h += host;
  u16(port);
  return h;
}

std::string hex(std::string_view s) { return hex_encode(as_bytes(s)); }

CoilPathLocalProxySettings to_target(const StandIn& node, std::string target_meta, std::size_t max = 32) {
  auto s = node.settings;
  s.target_meta.assign(target_meta.begin(), target_meta.end());
  s.max_connections = max;
  return s;
}

// What comes back through a connection until it closes; a reset (the
// ingress closed it with bytes unread) reads as nothing.
std::string read_back(TestSocket& c) {
  try {
    return c.read_to_eof();
  } catch (const std::runtime_error&) {
    return "";
  }
}

// The opening and the data go out in one send, so a header and its payload can arrive in the same
// segment.
std::string echo_through(std::uint16_t port, std::string_view opening, std::string_view data) {
  auto c = TestSocket::connect_tcp(port);
  c.send_all(std::string(opening) + std::string(data));
  try {
    c.shutdown_write();
  } catch (const std::runtime_error&) {
    return "";  // a connection the ingress refused with bytes unread can be reset already
  }
  return read_back(c);
}

// ---- end to end ----

quorb::test::CommandResult curl(const std::vector<std::string>& args, const std::string& url,
                                const std::filesystem::path& out) {
  // -w makes stdout nothing but the status code, and -o sends the body to out, so the result's out
  // compares against "200". --max-time bounds each run to 20 s.
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "--max-time", "20", "-w", "%{http_code}", "-o",
                                out.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  return quorb::test::run_command(argv);
}

// Hex SHA-256 of the text, so a mismatch in a body of a mebibyte prints two digests instead of the
// whole body.
std::string sha256_of(const std::string& s) { return hex_encode(crypto::hash(crypto::HashAlg::Sha256, as_bytes(s)).view()); }

TEST(CoilPathIngress, CurlEndToEnd) {
  quorb::test::HttpOrigin origin;
  StandIn node;
  const std::string origin_at = "127.0.0.1:" + std::to_string(origin.port());
  Ingress in(to_target(node, origin_at));
  // 1 << 20 is 1,048,576 bytes.
  constexpr std::size_t kBody = 1 << 20;
  const std::string want = sha256_of(quorb::test::pattern_bytes(kBody));
  quorb::test::TempDir out("quorb-curl");

  // Straight at the ingress: no header, the configured target.
  auto direct = curl({}, "http://127.0.0.1:" + std::to_string(in.port()) + "/bytes?n=" + std::to_string(kBody),
                     out.file("direct"));
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(direct.out, "200");
  EXPECT_EQ(sha256_of(quorb::test::read_file(out.file("direct").string())), want);
  // Connection 1 is the first one accepted, so it is the one that opens the carrier, shown as
  // "carrier=new".
  const auto first = in.connection(1);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "accepted 1 active=1",
                       "stage 1 read_target_header_start",
                       fmt::format("stage 1 target_header_ready target_meta_len={}", origin_at.size()),
                       "stage 1 relay_stream_start",
                       fmt::format("stage 1 connect_node_start server=127.0.0.1:{}", node.port),
                       "stage 1 connect_node_ready carrier=new",
                       "stage 1 relay_stream_done",
                       "closed 1 active=0",
                   }));

  // The service's wiring: local proxy -> raw-target connector -> ingress -> node -> origin.test.
  connector::ProxyConnector raw("coilpath", {"127.0.0.1", connector::RawTcpTarget{Bytes{'p', 'x'}}, in.port()});
  // The connector reaches the ingress with the prefix "px". The node check below shows the target
  // meta it produced.
  test::RunningProxy proxy(std::move(raw), test::global_mode());
  // --socks5-hostname hands the proxy the name origin.test instead of an address, so the name is
  // only resolved past the ingress, through the private hosts file.
  auto via = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(proxy.port)},
                  "http://origin.test:" + std::to_string(origin.port()) + "/bytes?n=" + std::to_string(kBody),
                  out.file("via"));
  ASSERT_EQ(via.exit_code, 0) << via.err;
  EXPECT_EQ(via.out, "200");
  EXPECT_EQ(sha256_of(quorb::test::read_file(out.file("via").string())), want);
  const auto second = in.connection(2);
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(second[3], "stage 2 relay_stream_start");
  // Index 4 is where connection 1 had connect_node_start. Here the second connection reuses the
  // carrier instead.
  EXPECT_EQ(second[4], "stage 2 carrier_reuse_ready");
  EXPECT_EQ(second.back(), "closed 2 active=0");
  // prefix "px", 00, origin.test, 00, port.
  const auto open = node.wait("stream 3 open ");
  EXPECT_NE(open.find("flow=2 kind=TcpStream meta=" + hex("px") + "00" + hex("origin.test") + "00" +
                      hex(std::to_string(origin.port()))),
            std::string::npos)
      << open;
  // A single TLS handshake with ALPN h2 over the whole test shows that both connections shared one
  // carrier.
  EXPECT_EQ(node.lines(" tls alpn=h2").size(), 1u);
  const auto stats = in.ingress->stats();
  EXPECT_EQ(stats.connections_total, 2u);
  EXPECT_EQ(stats.connections_closed_total, 2u);
  EXPECT_EQ(stats.connection_errors_total, 0u);
  EXPECT_EQ(stats.active_connections, 0u);
}

// The flat settings written by the client export start an ingress (the service's path).
TEST(CoilPathIngress, FlatSettingsOfTheExportCarryCurl) {
  quorb::test::HttpOrigin origin;
  StandIn node;
  quorb::test::TempDir dir("quorb-flat");
  const auto profile = dir.write("profile.json", kProfile);
  nlohmann::json user = {{"server_host", "127.0.0.1"},
                         {"server_port", node.port},
                         {"ca_cert_path", node.cert.cert.string()},
                         {"encrypted_target_meta", "127.0.0.1:" + std::to_string(origin.port())},
                         {"profile_path", profile.string()},
                         {"local_listen_addr", "127.0.0.1:0"},
                         {"max_connections", 4}};
  // Returns a heap string that must be released with quorb_free_string, or null with the reason in
  // quorb_last_error.
  char* flat = quorb_coilpath_build_config(user.dump().c_str());
  ASSERT_NE(flat, nullptr) << quorb_last_error();
  // Parsed into the map before the string is freed on the next line.
  const auto map = nlohmann::json::parse(flat).get<CoilPathSettingsMap>();
  quorb_free_string(flat);
  EXPECT_EQ(map.size(), 7u);
  auto settings = CoilPathLocalProxySettings::from_node_settings(map);
  // from_node_settings returns an expected that holds an optional, and both layers must hold a
  // value. The message is "none" when only the optional is empty.
  ASSERT_TRUE(settings && *settings) << (settings ? "none" : settings.error());
  EXPECT_EQ((*settings)->max_connections, 4u);
  Ingress in(**settings);
  quorb::test::TempDir out("quorb-curl");
  auto r = curl({}, "http://127.0.0.1:" + std::to_string(in.port()) + "/bytes?n=100000", out.file("body"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  EXPECT_EQ(quorb::test::read_file(out.file("body").string()), quorb::test::pattern_bytes(100000));
}

TEST(CoilPathIngress, TwoHundredConnectionsShareOneCarrierAndStopLeavesNothing) {
  StandIn node;
  // Called before the baseline count, so the count compared at the end starts after it.
  quorb::test::open_runtime_descriptors();
  const int fds_before = quorb::test::open_fd_count();
  {
    quorb::test::TcpEchoServer echo;  // in this process: its sockets go with it
    // A head time-out would evict the carrier under every other stream: a
    // loaded machine gets more than the usual 2 s here.
    CoilPathIngressOptions options;
    options.head_limit = std::chrono::seconds(30);
    // The target meta "unused:1" is never used, because every client sends a header. The cap of
    // 256 leaves room for the 200 clients plus the held connection.
    Ingress in(to_target(node, "unused:1", 256), options);
    constexpr int kCount = 200;
    const std::string header = raw_target_header("", "127.0.0.1", echo.port());
    std::vector<TestSocket> clients;
    for (int i = 0; i < kCount; ++i) {
      clients.push_back(TestSocket::connect_tcp(in.port()));
      // All 200 clients connect and send before any read, so their streams are open on the carrier
      // at the same time.
      clients.back().send_all(header + "ping " + std::to_string(i));
    }
    // Write sides close only after every client has sent, and then each echo is read back in
    // order.
    for (int i = 0; i < kCount; ++i) clients[i].shutdown_write();
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(clients[i].read_to_eof(), "ping " + std::to_string(i));
    clients.clear();
    // Ids start at 1, so the close of id 200 is awaited first, and then connection(i) checks that
    // each id closed.
    in.until(fmt::format("closed {} ", kCount));
    for (int i = 1; i <= kCount; ++i) in.connection(i);
    EXPECT_EQ(node.lines(" tls alpn=h2").size(), 1u);
    int connects = 0, reuses = 0;
    for (const auto& s : in.seen) {
      // Across all events there must be exactly one connect and 199 reuses: the first connection
      // opened the carrier and every other one reused it.
      connects += s.find("connect_node_start") != std::string::npos;
      reuses += s.find("carrier_reuse_ready") != std::string::npos;
    }
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(reuses, kCount - 1);
    EXPECT_TRUE(test::eventually([&] { return in.ingress->stats().active_connections == 0; }));

    // A connection still open when the ingress stops is ended with it.
    auto held = TestSocket::connect_tcp(in.port());
    held.send_all(header);
    // Waiting for the reuse means the held connection, id 201, has its stream on the carrier when
    // abort_all runs.
    in.until(fmt::format("stage {} carrier_reuse_ready", kCount + 1));
    in.ingress->abort_all();
    // The aborted connection ends with nothing sent back.
    EXPECT_EQ(read_back(held), "");
    node.wait("conn 1 closed");  // the carrier is gone
    // Once stopped, the port refuses connects; each attempt waits at most 500 ms.
    EXPECT_TRUE(test::eventually([&] {
      try {
        TestSocket::connect_tcp(in.port(), false, std::chrono::milliseconds(500));
        return false;
      } catch (const std::exception&) {
        return true;
      }
    }));
  }
  // Once the ingress, the echo server and their sockets are destroyed, the descriptor count must
  // fall back to the baseline.
  EXPECT_TRUE(test::eventually([&] { return quorb::test::open_fd_count() <= fds_before; }))
      << quorb::test::open_fd_count() << " vs " << fds_before;
}

// ---- the target header ----

TEST(CoilPathIngress, TargetHeaderCases) {
  quorb::test::TcpEchoServer echo;
  StandIn node;
  const std::string configured = "127.0.0.1:" + std::to_string(echo.port());
  Ingress in(to_target(node, configured));
  // The host is padded with spaces; the node check shows that it arrives trimmed as 127.0.0.1.
  const std::string header = raw_target_header("ab", "  127.0.0.1  ", echo.port());

  // Header bytes then payload in one write: the payload reaches the header's target.
  EXPECT_EQ(echo_through(in.port(), header, "after the header"), "after the header");
  EXPECT_NE(node.wait("flow=1 kind=TcpStream").find("meta=" + hex("ab") + "00" + hex("127.0.0.1") + "00" +
                                                    hex(std::to_string(echo.port()))),
            std::string::npos);
  // The data frame after the open carries the 16 bytes of "after the header", without the header
  // bytes.
  EXPECT_NE(node.wait("stream 1 data seq=2 flow=1").find("bytes=16"), std::string::npos);

  // No header: the configured target meta, whatever the bytes.
  EXPECT_EQ(echo_through(in.port(), "", "GET / HTTP/1.1\r\n\r\n"), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(node.wait("flow=2 kind=TcpStream").find("meta=" + hex(configured)), std::string::npos);

  {
    // Nothing within the window: the configured target; bytes sent later still go there.
    auto c = TestSocket::connect_tcp(in.port());
    // The connection has sent nothing when target_header_ready comes, so the window closed empty.
    // The header bytes sent after it are plain payload and echo back whole.
    in.until("stage 3 target_header_ready target_meta_len=" + std::to_string(configured.size()));
    c.send_all(header);
    c.shutdown_write();
    EXPECT_EQ(c.read_to_eof(), header);
  }
  {
    // A header split across segments within the window still names its target.
    auto c = TestSocket::connect_tcp(in.port());
    // Four bytes, a pause, then the rest: the ingress must keep reading until the whole header has
    // arrived.
    c.send_all(header.substr(0, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.send_all(header.substr(4) + "split");
    c.shutdown_write();
    EXPECT_EQ(c.read_to_eof(), "split");
    EXPECT_NE(node.wait("flow=4 kind=TcpStream").find("meta=" + hex("ab") + "00"), std::string::npos);
  }
  // The ingress may log a close after its client saw the end.
  in.until("closed 3");
  in.until("closed 4");

  // Prefix length 0, host of two spaces around 10.0.0.2, port 80.
  EXPECT_EQ(Bytes(coilpath_target_meta_from_header({}, "  10.0.0.2  ", 80)),
            Bytes({0, '1', '0', '.', '0', '.', '0', '.', '2', 0, '8', '0'}));

  // A host that is not UTF-8 ends the connection before any carrier is touched.
  const auto before = in.ingress->stats();
  // The byte 0xff can never start a UTF-8 sequence, so the error points at index 0.
  std::string bad = raw_target_header("", "\xff\xfe", 80);
  EXPECT_EQ(echo_through(in.port(), bad, "x"), "");
  auto lines = in.connection(5);
  // No relay or connect stage appears: the error follows straight after the header read starts.
  EXPECT_EQ(lines, (std::vector<std::string>{"accepted 5 active=1", "stage 5 read_target_header_start",
                                             "error 5 CoilPath target header host is not UTF-8: invalid utf-8 "
                                             "sequence of 1 bytes from index 0",
                                             "closed 5 active=0"}));
  EXPECT_EQ(in.ingress->stats().connection_errors_total, before.connection_errors_total + 1);
  // A header that ends early.
  EXPECT_EQ(echo_through(in.port(), std::string("VAROZUDA1\x00", 10), ""), "");
  auto early = in.connection(6);
  EXPECT_EQ(early[2], "error 6 read CoilPath target header prefix length: unexpected end of file");
  // Four streams were opened on the node, one for each of connections 1 to 4. Connections 5 and 6
  // failed before opening any.
  EXPECT_EQ(node.lines(" open seq=1 ").size(), 4u);
}

// ---- carrier reuse and eviction ----

TEST(CoilPathIngress, StatusAndHeadTimeOutEvictTheCarrier) {
  quorb::test::TcpEchoServer echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--status", "204:1"}, "relay CoilPath local-proxy stream: HTTP response status 204 No Content"},
      {{"--silent", "1"},
       "relay CoilPath local-proxy stream: CoilPath bridge error: open live H2 stream timed out after 2000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    StandIn node(c.args);
    Ingress in(to_target(node, target));
    // The first connection opens the carrier and fails on it...
    EXPECT_EQ(echo_through(in.port(), "", "one"), "");
    auto first = in.connection(1);
    // The second-to-last event is the error, and the last one is the close.
    EXPECT_EQ(first[first.size() - 2], "error 1 " + c.error);
    EXPECT_EQ(first.back(), "closed 1 active=0");
    // ... which evicts it: the next one connects anew and gets through.
    EXPECT_EQ(echo_through(in.port(), "", "two"), "two");
    auto second = in.connection(2);
    // Index 4 holds connect_node_start again, not carrier_reuse_ready.
    EXPECT_EQ(second[4], fmt::format("stage 2 connect_node_start server=127.0.0.1:{}", node.port));
    // Two TLS handshakes: the failed carrier and the one that replaced it.
    EXPECT_EQ(node.lines(" tls alpn=h2").size(), 2u);
  }
}

TEST(CoilPathIngress, EncodingFailureKeepsTheCarrier) {
  quorb::test::TcpEchoServer echo;
  StandIn node;
  // A configured target meta too big for one frame; headers name the echo.
  Ingress in(to_target(node, std::string(300000, 'p')));
  const std::string header = raw_target_header("", "127.0.0.1", echo.port());
  // With a header the configured meta is never used, so this connection gets through.
  EXPECT_EQ(echo_through(in.port(), header, "one"), "one");
  // Without a header the 300000-byte meta has to go into one frame, which encoding refuses, and
  // the client gets nothing back.
  EXPECT_EQ(echo_through(in.port(), "", "two"), "");
  auto failed = in.connection(2);
  EXPECT_EQ(failed[4], "stage 2 carrier_reuse_ready");
  EXPECT_EQ(failed[5], "error 2 relay CoilPath local-proxy stream: CoilPath protocol error: FrameTooLarge: frame payload too large")
      << failed[5];
  EXPECT_EQ(echo_through(in.port(), header, "three"), "three");
  // A local encoding error leaves the carrier in place: the third connection reuses it, and only
  // one TLS handshake happened.
  EXPECT_EQ(in.connection(3)[4], "stage 3 carrier_reuse_ready");
  EXPECT_EQ(node.lines(" tls alpn=h2").size(), 1u);
}

TEST(CoilPathIngress, AnIdleCarrierTheNodeClosedIsReplaced) {
  quorb::test::TcpEchoServer echo;
  // The node closes a connection 100 ms after its last stream ended.
  StandIn node({"--idle-close", "100"});
  Ingress in(to_target(node, "127.0.0.1:" + std::to_string(echo.port())));
  // Baseline taken before any carrier exists. After the node's idle close the count must come back
  // to it.
  const int fds_idle = quorb::test::open_fd_count();
  EXPECT_EQ(echo_through(in.port(), "", "one"), "one");
  node.wait("conn 1 closed");
  // Our side has seen the close once the carrier's socket is gone.
  EXPECT_TRUE(test::eventually([&] { return quorb::test::open_fd_count() <= fds_idle; }))
      << quorb::test::open_fd_count() << " vs " << fds_idle;
  EXPECT_EQ(echo_through(in.port(), "", "two"), "two");
  // The second connection opens a new carrier instead of using the one the node closed.
  EXPECT_EQ(in.connection(2)[4], fmt::format("stage 2 connect_node_start server=127.0.0.1:{}", node.port));
  EXPECT_EQ(node.lines(" tls alpn=h2").size(), 2u);
}

// A graceful GOAWAY: the stream it names runs to its end on the old carrier
// while the next connection opens a new one.
TEST(CoilPathIngress, AGracefulGoAwayLetsTheLiveStreamFinish) {
  quorb::test::TcpEchoServer echo;
  StandIn node({"--goaway-after-streams", "1"});
  Ingress in(to_target(node, "127.0.0.1:" + std::to_string(echo.port())));
  auto first = TestSocket::connect_tcp(in.port());
  // No header, so the data goes to the configured echo target.
  first.send_all("one");
  // The GOAWAY went out before this echo on the same connection.
  EXPECT_EQ(first.read_exactly(3), "one");
  node.wait("conn 1 goaway last-stream=1");
  // With the old carrier draining, the next connection opens a new one.
  EXPECT_EQ(echo_through(in.port(), "", "two"), "two");
  EXPECT_EQ(in.connection(2)[4], fmt::format("stage 2 connect_node_start server=127.0.0.1:{}", node.port));
  // The first connection's stream still carries data after the GOAWAY, since the GOAWAY named it
  // as the last stream.
  first.send_all("three");
  first.shutdown_write();
  EXPECT_EQ(read_back(first), "three");
  const auto lines = in.connection(1);
  ASSERT_GE(lines.size(), 2u);
  // The stream ended normally, without an error, just before its close.
  EXPECT_EQ(lines[lines.size() - 2], "stage 1 relay_stream_done");
  node.wait("conn 1 closed");  // the old carrier goes with its last stream
  EXPECT_EQ(node.lines(" tls alpn=h2").size(), 2u);
  EXPECT_EQ(in.ingress->stats().connection_errors_total, 0u);
}

// ---- admission ----

TEST(CoilPathIngress, MaximumOneAndIdsWithoutGaps) {
  quorb::test::TcpEchoServer echo;
  StandIn node;
  Ingress in(to_target(node, "127.0.0.1:" + std::to_string(echo.port()), 1));
  auto open = TestSocket::connect_tcp(in.port());
  open.send_all("first");
  // Once connection 1 is relaying, it holds the only slot.
  in.until("stage 1 relay_stream_start");
  auto refused = TestSocket::connect_tcp(in.port());
  // The connection over the limit is closed with nothing sent back.
  EXPECT_EQ(read_back(refused), "");
  EXPECT_EQ(in.until("exceeded").back(), "exceeded max=1 active=1");
  // The refused connection gets no id. The total stays at 1, the refusal also counts as an error,
  // and the next accepted connection is id 2.
  EXPECT_EQ(in.ingress->stats().connections_total, 1u);
  EXPECT_EQ(in.ingress->stats().max_connections_exceeded_total, 1u);
  EXPECT_EQ(in.ingress->stats().connection_errors_total, 1u);
  open.shutdown_write();
  EXPECT_EQ(open.read_to_eof(), "first");
  EXPECT_EQ(in.until("closed 1").back(), "closed 1 active=0");
  EXPECT_EQ(echo_through(in.port(), "", "next"), "next");
  EXPECT_EQ(in.connection(2).front(), "accepted 2 active=1");
}

// A blocking client whose socket exists before it connects (a TestSocket
// opens and connects at once).
class OpenedClient {
 public:
  // The socket exists before the descriptor limit is lowered, so connect needs no new descriptor
  // later. SO_RCVTIMEO makes each recv give up after 10 s.
  OpenedClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~OpenedClient() { ::close(fd_); }
  OpenedClient(const OpenedClient&) = delete;
  OpenedClient& operator=(const OpenedClient&) = delete;
  bool connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Sends text, ends writing and reads until the end (or 10 s of silence).
  std::string echo(std::string_view text) {
    // A short or failed send returns a marker that matches no expected echo.
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "send failed";
    ::shutdown(fd_, SHUT_WR);
    std::string out;
    char buf[256];
    // Reads until end of file, an error or the receive time-out.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
};

// The clients' sockets are opened first, then the limit is lowered to the
// lowest free descriptor: every accept (and a worker's first socket, which
// opens its reactor) fails until the limit comes back.
TEST(CoilPathIngress, AcceptRecoversAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan probes memory through a pipe in its vptr checks; with no descriptor
  // left a check that misses its cache reports a bad vptr.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  quorb::test::TcpEchoServer echo;
  StandIn node;
  Ingress in(to_target(node, "127.0.0.1:" + std::to_string(echo.port())));
  EXPECT_EQ(echo_through(in.port(), "", "warm"), "warm");  // the carrier is open
  quorb::test::LogCapture log(named_logger("quorb_local_proxy"));
  std::array<OpenedClient, 3> clients;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The descriptor open returns is the lowest free one. Closing it and setting the soft limit to
  // that number leaves no room for any new descriptor.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  // Only the soft limit changes, and it is restored from saved.
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  bool connected = true;
  // connect is evaluated first, so every client tries even after one fails. The kernel completes
  // the handshakes in the listen backlog while accept keeps failing.
  for (auto& c : clients) connected = c.connect(in.port()) && connected;
  // The accept failure warning is awaited before the limit comes back, which proves the ingress
  // ran out of descriptors.
  const auto warned = log.wait_for("Too many open files");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.front(),
            "quorb_local_proxy [warning] accept CoilPath local-proxy TCP ingress: Too many open files (os error 24)");
  // With the limit restored, each client queued during the outage is accepted and echoed.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i].echo("burst " + std::to_string(i)), "burst " + std::to_string(i));
  }
}

TEST(CoilPathIngress, StartChecks) {
  StandIn node;
  // A target meta made only of whitespace counts as empty.
  auto blank = to_target(node, " \t\r\n");
  EXPECT_EQ(run_async(start_coilpath_ingress(blank)).error(),
            "CoilPath local-proxy target meta must be non-empty opaque bytes");
  auto open = to_target(node, "x:1");
  // The wildcard address is refused: the listener must be on loopback.
  open.listen_addr = tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0);
  EXPECT_EQ(run_async(start_coilpath_ingress(open)).error(),
            "invalid CoilPath local-proxy listen addr: CoilPath ingress must listen on a loopback address");
  Ingress first(to_target(node, "x:1"));
  auto taken = to_target(node, "x:1");
  // Binding the first ingress's own address fails with "Address already in use".
  taken.listen_addr = first.ingress->local_addr();
  EXPECT_EQ(run_async(start_coilpath_ingress(taken)).error(),
            "bind CoilPath local-proxy TCP ingress: Address already in use (os error 98)");
  auto v6 = to_target(node, "x:1");
  // ::1 with port 0 binds IPv6 loopback on a free port.
  v6.listen_addr = tcp::endpoint(asio::ip::make_address("::1"), 0);
  Ingress six(v6);
  EXPECT_TRUE(six.ingress->local_addr().address().is_v6());
  EXPECT_NE(six.port(), 0);
}

// ---- carrier connect ----

std::string connect_text(CoilPathLocalProxySettings settings, std::string host, std::uint16_t port) {
  // Returns "ok" or the first error as text, so each case compares a single string.
  auto config = build_coilpath_ingress_client_config(settings, settings.ca_cert_path);
  if (!config) return "config: " + config.error().to_string();
  auto r = run_async(connect_coilpath_node(*config, std::move(host), port));
  if (!r) return r.error();
  (*r)->task.stop();
  return "ok";
}

std::string profile_with_pins(const std::vector<std::string>& pins) {
  std::string list;
  // Joins the pins as a quoted, comma-separated list: the pins a and b give "a","b".
  for (const auto& p : pins) list += (list.empty() ? "\"" : ",\"") + p + "\"";
  return R"({"version":1,"carrier":{"carrier_type":"h2","path":"/coil.v1.Tunnel/Flow","content_type":"application/grpc",)"
         R"("alpn":["h2"],"sni":{"mode":"fixed","server_name":"localhost"},"spki_pins":[)" +
         list + R"(],"padding":{"enabled":false}}})";
}

TEST(CoilPathCarrierConnect, PinsAlpnAndPeers) {
  StandIn node;
  const auto digest = *certificate_spki_sha256((*tls::read_pem_certificates(node.cert.cert.string())).front());
  const std::string lower = hex_encode(digest);
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string b64 = base64_encode(digest);
  std::string b64url = base64_encode(digest, Base64Alphabet::UrlSafe, false);
  // A pin of hex length that matches nothing.
  const std::string other = std::string(64, '0');
  struct PinCase {
    std::vector<std::string> pins;
    bool ok;
  };
  // An empty list pins nothing, and a list passes when any entry matches. Lowercase hex, base64
  // and unpadded URL-safe base64 match; uppercase hex does not.
  const std::vector<PinCase> pin_cases = {
      {{}, true}, {{lower}, true}, {{other, lower}, true}, {{upper}, false}, {{b64}, true}, {{b64url}, true}, {{other}, false},
  };
  for (const auto& c : pin_cases) {
    SCOPED_TRACE(c.pins.empty() ? "none" : c.pins.back());
    auto settings = node.settings;
    auto doc = pc::ProfileDocument::from_json(as_bytes(profile_with_pins(c.pins)));
    ASSERT_TRUE(doc) << doc.error().to_string();
    settings.profile = *doc;
    const std::string addr = "127.0.0.1:" + std::to_string(node.port);
    EXPECT_EQ(connect_text(settings, "127.0.0.1", node.port),
              c.ok ? "ok" : "connect CoilPath H2/TLS server " + addr + ": SPKI pin mismatch");
  }

  // Node TLS servers that do not select h2 (the profile offers http/1.1 too).
  auto both = node.settings;
  // Offering http/1.1 as well lets these servers select something other than h2, which the connect
  // must refuse.
  both.profile.carrier.alpn = {"h2", "http/1.1"};
  for (std::string alpn : {"http/1.1", "-"}) {
    SCOPED_TRACE(alpn);
    quorb::test::PeerProcess tls_server("tls-node-server");
    const auto port = quorb::test::free_tcp_port();
    tls_server.start({"node", (quorb::test::peers_dir() / "tls-node-server.mjs").string(), std::to_string(port),
                      node.cert.cert.string(), node.cert.key.string(), alpn});
    tls_server.wait_tcp_listening(port);
    EXPECT_EQ(connect_text(both, "127.0.0.1", port),
              fmt::format("connect CoilPath H2/TLS server 127.0.0.1:{}: ALPN mismatch: expected h2", port));
  }

  // nghttpd over TLS.
  {
    quorb::test::PeerProcess nghttpd("nghttpd");
    const auto port = quorb::test::free_tcp_port();
    // nghttpd takes the key before the certificate.
    nghttpd.start({"nghttpd", "-a", "127.0.0.1", std::to_string(port), node.cert.key.string(), node.cert.cert.string()});
    nghttpd.wait_tcp_listening(port);
    EXPECT_EQ(connect_text(node.settings, "127.0.0.1", port), "ok");
  }

  // Nothing listening.
  const auto closed = quorb::test::free_tcp_port();
  EXPECT_TRUE(connect_text(node.settings, "127.0.0.1", closed)
                  .starts_with(fmt::format("connect protected TCP to CoilPath server 127.0.0.1:{}: ", closed)));
  // Names under .invalid never resolve.
  EXPECT_TRUE(connect_text(node.settings, "no-such-host.invalid", 443)
                  .starts_with("connect protected TCP to CoilPath server no-such-host.invalid:443: "));
}

TEST(CoilPathCarrierConnect, DualStackNameWithOnlyIpv6Listening) {
  quorb::test::TempDir dir("quorb-dual");
  const auto cert = quorb::test::make_test_certificate(dir.path(), {"dual.test"});
  quorb::test::PeerProcess nghttpd("nghttpd");
  const auto port = quorb::test::free_tcp_port();
  // Listens on ::1 only.
  nghttpd.start({"nghttpd", "-a", "::1", std::to_string(port), cert.key.string(), cert.cert.string()});
  nghttpd.wait_tcp_listening(port);
  auto doc = pc::ProfileDocument::from_json(as_bytes(kProfile));
  auto settings = CoilPathLocalProxySettings::make("dual.test", port, cert.cert.string(), *doc, Bytes{'x'});
  ASSERT_TRUE(settings);
  // "ok" means the connect reached the IPv6 listener, even though the name also resolves to
  // 127.0.0.1.
  EXPECT_EQ(connect_text(*settings, "dual.test", port), "ok");
}

// Accepts TCP connections and never answers.
struct SilentIngressListener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Accepted sockets are kept open so the peer never sees a close.
  std::vector<tcp::socket> held;
  std::thread thread;

  SilentIngressListener() {
    accept();
    // The first accept is posted before run starts, so run has work and does not return at once.
    thread = std::thread([this] { io.run(); });
  }
  ~SilentIngressListener() {
    // stop makes run return so that join cannot hang. The held sockets close when the members are
    // destroyed after the body.
    io.stop();
    thread.join();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      // An accept error ends the accept loop.
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(CoilPathCarrierConnect, StalledServerTimesOutAndLeavesTheSlotEmpty) {
  SilentIngressListener silent;
  StandIn node;
  auto settings = to_target(node, "x:1");
  // Carrier connects go to the silent listener, which accepts TCP and never answers the TLS
  // handshake.
  settings.server_port = silent.port();
  CoilPathIngressOptions options;
  // 300 ms, which the error reports as 0.3s.
  options.connect_limit = std::chrono::milliseconds(300);
  Ingress in(settings, options);
  EXPECT_EQ(echo_through(in.port(), "", "x"), "");
  auto first = in.connection(1);
  EXPECT_EQ(first[first.size() - 2], "error 1 connect CoilPath local-proxy client timed out after 0.3s");
  // The slot stayed empty: the next connection connects again.
  EXPECT_EQ(echo_through(in.port(), "", "x"), "");
  // A failed connect leaves no carrier behind, so the second connection starts a connect again.
  EXPECT_EQ(in.connection(2)[4], fmt::format("stage 2 connect_node_start server=127.0.0.1:{}", silent.port()));
}

}  // namespace
}  // namespace quorb::proxy::coilpath
