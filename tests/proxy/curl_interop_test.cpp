// curl through the local proxy: direct, rejected, and through a Shadowsocks
// node (ss-server, reached through ss-local's SOCKS5 port by the test
// outbound until the connector exists).
#include <algorithm>
#include <cctype>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "connector/proxy_connector.h"
#include "crypto/key_exchange.h"
#include "proxy_test_support.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/http_origin.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorb::proxy {
namespace {

using namespace test;
using quorb::test::HttpOrigin;
using quorb::test::pattern_bytes;
using quorb::test::TempDir;
using Closed = LocalProxyEvent::ConnectionClosed;
using Decision = LocalProxyEvent::RouteDecision;

// Loopback targets always go direct, so targets that must pass the node are
// names: origin.test and blocked.test resolve to 127.0.0.1 in a private mount
// namespace of this process (with its own /etc/hosts), inherited by the peers
// it starts. Must run on the main thread before any peer starts.
void use_private_hosts() {
  // The static TempDir keeps the copied hosts file on disk as long as the bind mount over
  // /etc/hosts lives. The `done` flag turns the calls from both suites' SetUpTestSuite and the UDP
  // test into no-ops after the first success. It is only set after every ASSERT has passed, so a
  // failed attempt is retried by the next caller.
  static TempDir dir("quorb-hosts");
  static bool done = false;
  if (done) return;
  // The process gets its own mount table, and every peer it starts afterwards inherits it. That is
  // why all peers must be started after this returns.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Marking the whole tree private, recursively, keeps the bind mount below from propagating into
  // the mount namespace the process came from.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // The copy keeps every existing entry and appends one line, so names the host already resolves
  // still work inside the namespace.
  auto hosts = dir.write("hosts", quorb::test::read_file("/etc/hosts") + "\n127.0.0.1 origin.test blocked.test\n");
  // The bind mount makes resolver lookups in this process and its children read the copy in place
  // of the real file.
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  done = true;
}

// These are default Shadowsocks options with only the method set. The same method is named on the
// client side, either through ShadowsocksCipher::Aes128Gcm in node() or by parsing the method
// string, so the two sides must stay in step.
quorb::test::ShadowsocksOptions aes_128_gcm() {
  quorb::test::ShadowsocksOptions o;
  o.method = "aes-128-gcm";
  return o;
}

// Each Client value maps to a set of curl flags in client_args. Each Route value picks a policy
// and the expected decision in Fetch.
enum class Client { Socks5Hostname, Socks5, HttpForward, HttpConnect };
enum class Route { Direct, Reject, Node };

// One case of the parameterised Fetch test; row_name turns it into a name such as "Socks5_Node".
struct Row {
  Client client;
  Route route;
};

std::string row_name(const testing::TestParamInfo<Row>& info) {
  // Both arrays are indexed by the enum's underlying value, so their order must match the
  // declaration order of Client and Route.
  static const char* clients[] = {"Socks5Hostname", "Socks5", "HttpForward", "HttpConnect"};
  static const char* routes[] = {"Direct", "Reject", "Node"};
  return std::string(clients[static_cast<int>(info.param.client)]) + "_" + routes[static_cast<int>(info.param.route)];
}

// All twelve rows share one HTTP origin and one ss-server, held as raw static pointers. Both are
// created after use_private_hosts, so the server process sees the private hosts file, and both are
// deleted in TearDownTestSuite.
class CurlThroughProxy : public testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    use_private_hosts();
    origin_ = new HttpOrigin();
    server_ = new quorb::test::SsServer(aes_128_gcm());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete origin_;
  }

  // Each call builds a fresh connector to the suite's single ss-server, using the server's own
  // password and the AES-128-GCM cipher that matches aes_128_gcm().
  static connector::ProxyConnector node() {
    const auto& o = server_->options();
    return connector::ProxyConnector(
        "node", {"127.0.0.1",
                 connector::ShadowsocksKind{{"node", o.password, protocol::shadowsocks::ShadowsocksCipher::Aes128Gcm},
                                            std::nullopt},
                 server_->port()});
  }

  static HttpOrigin* origin_;
  static quorb::test::SsServer* server_;
};

HttpOrigin* CurlThroughProxy::origin_ = nullptr;
quorb::test::SsServer* CurlThroughProxy::server_ = nullptr;

// Socks5Hostname passes the name to the proxy, while Socks5 makes curl resolve it first.
// HttpForward sends absolute-URI requests to an HTTP proxy. -p makes curl tunnel through CONNECT
// instead. The trailing empty return is only reached for a value outside the enum.
std::vector<std::string> client_args(Client c, std::uint16_t proxy_port) {
  const std::string at = "127.0.0.1:" + std::to_string(proxy_port);
  switch (c) {
    case Client::Socks5Hostname: return {"--socks5-hostname", at};
    case Client::Socks5: return {"--socks5", at};
    case Client::HttpForward: return {"-x", "http://" + at};
    case Client::HttpConnect: return {"-p", "-x", "http://" + at};
  }
  return {};
}

quorb::test::CommandResult curl(const std::vector<std::string>& args, const std::vector<std::string>& urls,
                                const TempDir& out) {
  // -w prints each transfer's status code followed by a space, so fetching two URLs yields "200
  // 200 ". -sS hides progress but keeps errors on stderr, where r.err picks them up. --max-time
  // bounds each transfer at 20 seconds.
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "--max-time", "20", "-w", "%{http_code} "};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each URL is preceded by its own -o file, body0, body1 and so on in URL order, which is how the
  // tests find each response body.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    argv.push_back("-o");
    argv.push_back(out.file("body" + std::to_string(i)).string());
    argv.push_back(urls[i]);
  }
  return quorb::test::run_command(argv);
}

TEST_P(CurlThroughProxy, Fetch) {
  const auto [client, route] = GetParam();
  const bool names = client != Client::Socks5;  // curl --socks5 resolves the name itself
  std::string host = "127.0.0.1", seen = "127.0.0.1";
  if (route != Route::Direct) {
    // Worked cases: a Node row with a name-passing client asks for origin.test, and a Reject row
    // asks for blocked.test. A Socks5 row outside Direct asks for the IPv4-mapped literal instead,
    // which the proxy reports in expanded form as 0:0:0:0:0:ffff:7f00:1. The test expects this
    // literal to reach the Reject and Node policies rather than be treated as plain loopback.
    host = names ? (route == Route::Node ? "origin.test" : "blocked.test") : "[::ffff:127.0.0.1]";
    seen = names ? host : "0:0:0:0:0:ffff:7f00:1";
  }
  // Reject rows use rule mode with reject as the default action; every other row runs in global
  // mode. A Direct row still expects the "direct" decision because its target is plain 127.0.0.1.
  RunningProxy p(node(), route == Route::Reject ? rule_mode_default(policy::RuleAction::reject()) : global_mode());
  constexpr std::size_t kBody = 300000;
  // The origin is shared with earlier rows, so the reject branch compares against this snapshot
  // instead of against zero.
  const std::size_t requests_before = origin_->requests().size();
  TempDir out("quorb-curl");
  auto r = curl(client_args(client, p.port),
                {"http://" + host + ":" + std::to_string(origin_->port()) + "/bytes?n=" + std::to_string(kBody)}, out);

  auto decision = p.sink->wait_for_kind<Decision>();
  ASSERT_TRUE(decision);
  // The decision's target is host:port exactly as the proxy received it, which is why the expected
  // form differs between names and literals.
  EXPECT_EQ(decision->target, seen + ":" + std::to_string(origin_->port()));
  if (route == Route::Reject) {
    EXPECT_EQ(decision->action, "reject");
    // Through a forwarding HTTP proxy the rejection arrives as a 403 response, and curl still
    // exits 0 because -f is not given. The other clients get a refused tunnel, so curl fails.
    if (client == Client::HttpForward) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "403 ");
    } else {
      EXPECT_NE(r.exit_code, 0);
    }
    EXPECT_EQ(origin_->requests().size(), requests_before);
    // Waiting for idle first lets the rejected connection finish being counted before the counter
    // is read.
    p.wait_idle();
    EXPECT_EQ(p.counter("local_proxy.rejected_connections"), 1u);
    return;
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200 ");
  // /bytes?n=N answers with pattern_bytes(N), so the saved body must match it byte for byte.
  EXPECT_TRUE(quorb::test::read_file(out.file("body0")) == pattern_bytes(kBody)) << "body differs";
  const std::string protocol = route == Route::Direct ? "direct" : "shadowsocks";
  EXPECT_EQ(decision->action, route == Route::Direct ? "direct" : "proxy");
  auto closed = p.sink->wait_for_kind<Closed>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->protocol, protocol);
  EXPECT_EQ(closed->target_host, seen);
  // The count is strictly greater than the body because the status line and headers travel
  // downstream too.
  EXPECT_GT(closed->bytes_down, kBody);
  p.wait_idle();
  EXPECT_EQ(p.counter(route == Route::Direct ? "local_proxy.direct_connections" : "local_proxy.proxied_connections"),
            1u);
  EXPECT_TRUE(p.sink->all<LocalProxyEvent::Error>().empty());
}

// Every Client combined with every Route, giving twelve cases.
INSTANTIATE_TEST_SUITE_P(
    Rows, CurlThroughProxy,
    testing::Values(Row{Client::Socks5Hostname, Route::Direct}, Row{Client::Socks5Hostname, Route::Reject},
                    Row{Client::Socks5Hostname, Route::Node}, Row{Client::Socks5, Route::Direct},
                    Row{Client::Socks5, Route::Reject}, Row{Client::Socks5, Route::Node},
                    Row{Client::HttpForward, Route::Direct}, Row{Client::HttpForward, Route::Reject},
                    Row{Client::HttpForward, Route::Node}, Row{Client::HttpConnect, Route::Direct},
                    Row{Client::HttpConnect, Route::Reject}, Row{Client::HttpConnect, Route::Node}),
    row_name);

// The real outbound connector: one row per node kind and transport, each
// with ways curl reaches the proxy by name.
struct NodeRow {
  // Fetch branches on this string. The expected reported protocol folds "trojan-gfw" into "trojan"
  // and both vless-prefixed kinds into "vless".
  std::string kind;  // "shadowsocks", "vmess", "vless", "trojan" (v2ray), "trojan-gfw", "vless-vision",
                    // "vless-encryption" (stand-ins)
  quorb::test::V2rayTransport transport;  // of v2ray; trojan-gfw is always TLS
  Client client;
};

// Test names may hold only letters, digits and underscores. The hyphen in trojan-gfw is dropped
// outright, and any other character, including those in the transport's text, becomes '_'. For
// example, vless-vision over tcp with HttpConnect becomes "vless_vision_" followed by the
// transport name and "_HttpConnect".
std::string node_row_name(const testing::TestParamInfo<NodeRow>& info) {
  static const char* clients[] = {"Socks5Hostname", "Socks5", "HttpForward", "HttpConnect"};
  std::string kind = info.param.kind == "trojan-gfw" ? "trojangfw" : info.param.kind;
  std::string name = kind + "_" + quorb::test::to_string(info.param.transport) + "_" +
                     clients[static_cast<int>(info.param.client)];
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '_'; }, '_');
  return name;
}

// Only the origin is shared across rows; each row starts and stops its own node peer.
class CurlThroughNodeKinds : public testing::TestWithParam<NodeRow> {
 protected:
  static void SetUpTestSuite() {
    use_private_hosts();
    origin_ = new HttpOrigin();
  }
  static void TearDownTestSuite() { delete origin_; }
  static HttpOrigin* origin_;
};
HttpOrigin* CurlThroughNodeKinds::origin_ = nullptr;

// The client side of the v2ray inbound's transport; TLS trusts the
// server's own certificate.
connector::TrojanTransportConfig client_transport(const quorb::test::V2rayServer& server) {
  using quorb::test::V2rayTransport;
  // tcp and tls leave the value-initialised transport kind alone. The HTTP/2 path travels in
  // ws_path together with ALPN "h2". TLS is decided separately through uses_tls, so ws_tls and
  // h2_tls get both the transport and the TLS settings.
  const auto& o = server.options();
  connector::TrojanTransportConfig t{};
  if (o.transport == V2rayTransport::ws || o.transport == V2rayTransport::ws_tls) {
    t.transport = transport::TransportKind::WebSocket;
    t.ws_path = o.path;
  } else if (o.transport == V2rayTransport::h2_tls) {
    t.transport = transport::TransportKind::Http2;
    t.ws_path = o.path;
    t.tls_alpn = "h2";
  }
  if (quorb::test::uses_tls(o.transport)) {
    t.tls_enabled = true;
    t.tls_sni = o.sni;
    t.ca_cert_path = server.certificate().cert.string();
  }
  return t;
}

TEST_P(CurlThroughNodeKinds, Fetch) {
  const auto& row = GetParam();
  // A type-erased owner keeps whichever server or process this row started alive to the end of the
  // test. Because it is declared before p, the proxy is destroyed before the peer.
  std::shared_ptr<void> peer;
  connector::ProxyConnectorConfig config;
  config.server = "127.0.0.1";
  if (row.kind == "shadowsocks") {
    auto server = std::make_shared<quorb::test::SsServer>(aes_128_gcm());
    // parse yields something that must be checked before dereferencing, and the ASSERT ends the
    // test if the method is unknown.
    auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse("aes-128-gcm");
    ASSERT_TRUE(cipher);
    config.kind = connector::ShadowsocksKind{{"node", server->options().password, *cipher}, std::nullopt};
    config.server_port = server->port();
    peer = server;
  } else if (row.kind == "trojan-gfw") {
    auto server = std::make_shared<quorb::test::TrojanServer>();
    connector::TrojanTransportConfig tls{};
    tls.tls_enabled = true;
    tls.tls_sni = server->options().sni;
    tls.ca_cert_path = server->certificate().cert.string();
    // The trojan-gfw peer gets TLS with SNI and the server's certificate as CA, and no WebSocket
    // or HTTP/2 fields.
    config.kind = connector::TrojanKind{server->options().password, tls};
    config.server_port = server->port();
    peer = server;
  } else if (row.kind == "vless-vision" || row.kind == "vless-encryption") {
    // Stand-ins: VLESS Vision over REALITY, and VLESS Encryption.
    const std::string uuid = "6f1c1a4e-8b2d-4c1e-9a57-0d3b9c2e7f10";
    // The peer is a node.js script from peers_dir. A free port is chosen first and passed in,
    // because the script is told where to listen.
    auto process = std::make_shared<quorb::test::PeerProcess>(row.kind);
    const std::uint16_t port = quorb::test::free_tcp_port();
    if (row.kind == "vless-vision") {
      // A fresh x25519 pair is made for each run: the server gets the private half and the client
      // the public half, both in the same URL-safe base64 form. The short id "a1b2" and the server
      // name must match on both sides.
      auto key = crypto::x25519_generate();
      const auto key_text = [](ByteView k) { return base64_encode(k, Base64Alphabet::UrlSafe, false); };
      process->start({"node", (quorb::test::peers_dir() / "reality-server.mjs").string(), "--port", std::to_string(port),
                      "--private-key=" + key_text(key.private_key), "--short-ids", "a1b2", "--server-names",
                      "www.example.com", "--vision", "--uuid", uuid});
      // Blocks until the script reports it is listening, so the proxy's first dial does not race
      // the server start.
      process->wait_output("listening");
      connector::TrojanTransportConfig t{};
      t.reality = transport::TrojanRealityConfig{"www.example.com", key_text(key.public_key), "a1b2", "chrome", "auto",
                                                 std::nullopt};
      config.kind = connector::VlessKind{uuid, "xtls-rprx-vision", std::nullopt, t};
    } else {
      process->start({"node", (quorb::test::peers_dir() / "vless-enc-server.mjs").string(), "--port",
                      std::to_string(port), "--chain", "mlkem,x25519", "--mode", "xorpub", "--uuid", uuid});
      // The script prints its client-side encryption setting after the word "encryption ". The
      // offset 11 is that prefix's length, and trailing whitespace, including the newline, is
      // trimmed off the setting.
      auto line = process->wait_output("encryption ");
      auto encryption = line.substr(line.find("encryption ") + 11);
      while (!encryption.empty() && std::isspace(static_cast<unsigned char>(encryption.back()))) encryption.pop_back();
      // The printed line is not taken as readiness, so the test also waits until the port accepts
      // TCP.
      process->wait_tcp_listening(port);
      config.kind = connector::VlessKind{uuid, std::nullopt, encryption, std::nullopt};
    }
    config.server_port = port;
    peer = process;
  } else {
    quorb::test::V2rayOptions options;
    // Any kind not matched by an earlier branch ends up here; vmess and vless are checked
    // explicitly, and everything else falls to trojan.
    options.protocol = row.kind == "vmess"   ? quorb::test::V2rayProtocol::vmess
                       : row.kind == "vless" ? quorb::test::V2rayProtocol::vless
                                             : quorb::test::V2rayProtocol::trojan;
    options.transport = row.transport;
    auto server = std::make_shared<quorb::test::V2rayServer>(options);
    const auto& o = server->options();
    const auto t = client_transport(*server);
    // At most one of these three assignments applies, since the kind reaching this branch is one
    // of vmess, vless or trojan.
    if (row.kind == "vmess") config.kind = connector::VmessKind{o.uuid, o.vmess_security, t};
    if (row.kind == "vless") config.kind = connector::VlessKind{o.uuid, std::nullopt, std::nullopt, t};
    if (row.kind == "trojan") config.kind = connector::TrojanKind{o.password, t};
    config.server_port = server->port();
    peer = server;
  }
  RunningProxy p(connector::ProxyConnector("node", config), global_mode());
  // A 1 MiB body, so the relay carries many reads and writes through each node type.
  constexpr std::size_t kBody = 1 << 20;
  TempDir out("quorb-curl");
  // The origin closes after its answer: a WebSocket upstream cannot pass on
  // the client's half-close, so a kept-alive origin would hold the relay open.
  auto args = client_args(row.client, p.port);
  args.push_back("-H");
  args.push_back("Connection: close");
  auto r = curl(args, {"http://origin.test:" + std::to_string(origin_->port()) + "/bytes?n=" + std::to_string(kBody)},
                out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200 ");
  EXPECT_TRUE(quorb::test::read_file(out.file("body0")) == pattern_bytes(kBody)) << "body differs";
  const std::string protocol = row.kind == "trojan-gfw" ? "trojan" : row.kind.starts_with("vless") ? "vless" : row.kind;
  auto closed = p.sink->wait_for_kind<Closed>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->protocol, protocol);
  EXPECT_EQ(closed->target_host, "origin.test");
  p.wait_idle();
  // A node that drops the connection without its protocol's end (v2ray's
  // VMess after the client left) ends the relay early: the event then
  // carries zero counts, the counters still hold the bytes.
  EXPECT_GT(p.counter("bytes_down"), kBody);
  EXPECT_EQ(p.counter("local_proxy.proxied_connections"), 1u);
  // Each Error event becomes its own failure, reported with its source, instead of a single bare
  // emptiness check.
  for (const auto& e : p.sink->all<LocalProxyEvent::Error>()) ADD_FAILURE() << e.source << ": " << e.message;
}

// The count is 4 kinds × 3 clients over tcp, plus 3 trojan-gfw rows, plus 6 rows for the two vless
// variants, plus vmess and vless × 4 transports × 2 clients, for 37 rows in all. Plain Socks5,
// where curl resolves the name itself, never appears.
std::vector<NodeRow> node_rows() {
  using quorb::test::V2rayTransport;
  std::vector<NodeRow> rows;
  const auto all = {Client::Socks5Hostname, Client::HttpForward, Client::HttpConnect};
  for (const char* kind : {"shadowsocks", "vmess", "vless", "trojan"})
    for (Client c : all) rows.push_back({kind, V2rayTransport::tcp, c});
  for (Client c : all) rows.push_back({"trojan-gfw", V2rayTransport::tls, c});
  for (const char* kind : {"vless-vision", "vless-encryption"})
    for (Client c : all) rows.push_back({kind, V2rayTransport::tcp, c});
  // The forwarded request leaves with the request header; SOCKS5 does not.
  for (const char* kind : {"vmess", "vless"})
    for (auto t : {V2rayTransport::tls, V2rayTransport::ws, V2rayTransport::ws_tls, V2rayTransport::h2_tls})
      for (Client c : {Client::Socks5Hostname, Client::HttpForward}) rows.push_back({kind, t, c});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Nodes, CurlThroughNodeKinds, testing::ValuesIn(node_rows()), node_row_name);

// curl reuses a proxy connection for another host unless the first answer
// closes it: the forwarded request asks the origin to close.
TEST(CurlKeepAlive, SecondHostGetsItsOwnConnection) {
  // The two origins listen on different ports, so they count as two different hosts behind one
  // HTTP proxy.
  HttpOrigin first, second;
  RunningProxy p(hanging_node(), global_mode());
  TempDir out("quorb-curl");
  auto r = curl(client_args(Client::HttpForward, p.port),
                {"http://127.0.0.1:" + std::to_string(first.port()) + "/bytes?n=10",
                 "http://127.0.0.1:" + std::to_string(second.port()) + "/"},
                out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One status code per URL, in order.
  EXPECT_EQ(r.out, "200 200 ");
  EXPECT_EQ(quorb::test::read_file(out.file("body0")), pattern_bytes(10));
  EXPECT_EQ(quorb::test::read_file(out.file("body1")), "hello");
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
  p.wait_idle();
  // Two connections means curl did not reuse the first proxy connection for the second host,
  // because the first answer closed it.
  EXPECT_EQ(p.counter("local_proxy.total_connections"), 2u);
}

// A SOCKS5 UDP association whose datagrams go through ss-server -u by the
// outbound connector.
TEST(UdpThroughNode, EchoViaShadowsocks) {
  // The hosts file must be in place before ss-server starts, so that origin.test resolves inside
  // the server process.
  use_private_hosts();
  quorb::test::UdpEchoServer echo;
  auto options = aes_128_gcm();
  // UDP is turned on so that ss-server relays datagrams as well as TCP.
  options.udp = true;
  quorb::test::SsServer server(options);
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse(options.method);
  ASSERT_TRUE(cipher);
  connector::ProxyConnectorConfig config{"127.0.0.1",
                                         connector::ShadowsocksKind{{"node", options.password, *cipher}, std::nullopt},
                                         server.port()};
  {
    const std::size_t before = echo.datagrams();
    RunningProxy p(connector::ProxyConnector("node", config), global_mode());
    auto control = TestSocket::connect_tcp(p.port);
    // The greeting and the association request are sent in a single 13-byte write, so the proxy
    // must handle both arriving together.
    control.send_all(std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13));
    ASSERT_EQ(control.read_exactly(2), std::string("\x05\x00", 2));
    auto reply = control.read_exactly(10);
    // The last two bytes of the 10-byte reply are the relay's UDP port, high byte first. For
    // example, 0x9c followed by 0x40 gives 40000.
    const std::uint16_t relay = static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply[8]) << 8) |
                                                           static_cast<std::uint8_t>(reply[9]));
    auto udp = TestSocket::udp();
    // The payloads are 16 bytes and 1200 bytes long. The whole datagram, SOCKS header included,
    // must come back unchanged.
    for (const std::string& payload : {std::string("through the node"), std::string(1200, 'u')}) {
      const std::string datagram = socks5_udp_domain("origin.test", echo.port(), payload);
      udp.send_to(relay, datagram);
      EXPECT_EQ(udp.receive(), datagram);  // same header back, the echoed payload
    }
    EXPECT_EQ(echo.datagrams() - before, 2u);
    // Each relayed datagram is counted as one proxied connection, hence 2.
    EXPECT_EQ(p.counter("local_proxy.proxied_connections"), 2u);
    // bytes_up counts only the payloads, 16 + 1200, not the SOCKS UDP headers.
    EXPECT_EQ(p.counter("bytes_up"), 16u + 1200u);
    for (const auto& e : p.sink->all<LocalProxyEvent::Error>()) ADD_FAILURE() << e.source << ": " << e.message;
  }
}

}  // namespace
}  // namespace quorb::proxy
