// The outbound matrix: each row moves a 1 MiB body each way through
// connect_stream and a real node (or a capture server for the raw kinds) to
// an origin that echoes the body and then closes.
#include <algorithm>
#include <future>
#include <thread>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "connector/proxy_connector.h"
#include "crypto/key_exchange.h"
#include "protocol/vmess/interop_relay.h"
#include "support/async_test.h"
#include "support/log_capture.h"
#include "base/timeout.h"
#include "support/fd_count.h"
#include "support/free_port.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
using quorb::test::run_async;
using quorb::test::V2rayProtocol;

// Runs every outbound kind the connector supports against a live peer and checks the echo.
// matrix_rows builds one Row per kind. A Row's make function starts the peer processes and returns
// a Node that owns them. The Node also holds the connector settings, the port to ask for, how the
// client ends its sending side, an optional post-check and the log lines to expect. The
// parameterised test connects through ProxyConnector::connect_stream, relays kBody bytes (1 MiB)
// with relay_body and checks the echo, then the check and each log line. A second suite opens 200
// VLESS streams at once through one connector and waits for the open-descriptor count to come back
// to its starting value.
constexpr std::size_t kBody = 1 << 20;
// Together with Node::target_port, this is the address the connector asks its node to reach.
constexpr std::string_view kHost = "127.0.0.1";

// Reads the raw-target header (when asked) and keeps it, then echoes
// `limit` bytes and closes.
class CaptureServer {
 public:
  // The LoopServer factory makes one Session per accepted connection. Every session writes into
  // this object's single header_ slot.
  CaptureServer(bool with_header, std::size_t limit)
      : loop_([this, with_header, limit] { return std::make_unique<Session>(*this, with_header, limit); }, false) {}
  std::uint16_t port() const { return loop_.port(); }
  // Returns a copy taken under mutex_, because a Session may store into header_ at the same time.
  // It stays empty until a full header has been read, which is what the header-less row expects.
  std::string header() const {
    std::lock_guard lock(mutex_);
    return header_;
  }

 private:
  class Session : public quorb::test::detail::Session {
   public:
    // header_done_ starts true when no header is expected, so pump goes straight to echoing. left_
    // counts the bytes still to echo.
    Session(CaptureServer& owner, bool with_header, std::size_t limit)
        : owner_(owner), header_done_(!with_header), left_(limit) {}
    // Receives whatever input has arrived so far, consumes it from io.in and appends to io.out.
    // While the header is incomplete it echoes nothing, and it ends the connection if the peer has
    // already finished sending.
    void pump(quorb::test::detail::ConnectionIo& io) override {
      if (!header_done_) {
        auto need = header_length(io.in);
        if (!need || io.in.size() < *need) {
          if (io.input_done) io.finish = true;
          return;
        }
        {
          std::lock_guard lock(owner_.mutex_);
          // Only the header bytes are kept. A later session on the same server overwrites them.
          owner_.header_ = io.in.substr(0, *need);
        }
        io.in.erase(0, *need);
        header_done_ = true;
      }
      // Each call echoes no more than left_ bytes and no more than LoopServer::kOutputLimit, so a
      // 1 MiB body goes back over many calls. For example, with 1 MiB left and 300 bytes buffered,
      // all 300 are echoed.
      std::size_t n = std::min({io.in.size(), left_, quorb::test::detail::LoopServer::kOutputLimit});
      io.out.append(io.in, 0, n);
      io.in.erase(0, n);
      left_ -= n;
      // Ends the session once the limit has been echoed or the peer has ended its sending side.
      if (left_ == 0 || io.input_done) io.finish = true;
    }

   private:
    // magic(9) P(2) prefix H(2) host port(2); none until the lengths are in.
    static std::optional<std::size_t> header_length(const std::string& in) {
      // Reads a big-endian 16-bit length at offset `at`. Each char is cast to uint8_t first so a
      // byte above 0x7f is not sign-extended.
      auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<std::uint8_t>(in[at])) << 8 |
               static_cast<std::uint8_t>(in[at + 1]);
      };
      // Eleven bytes cover the 9-byte magic and the prefix length P.
      if (in.size() < 11) return std::nullopt;
      std::size_t p = u16(9);
      // 13 + p bytes make the host length H, at offsets 11+p and 12+p, readable.
      if (in.size() < 13 + p) return std::nullopt;
      return 15 + p + u16(11 + p);
    }
    CaptureServer& owner_;
    bool header_done_;
    std::size_t left_;
  };

  // Mutable so the const header() can lock it.
  mutable std::mutex mutex_;
  std::string header_;
  // Declared last, so it is constructed after, and destroyed before, the mutex and string its
  // sessions write.
  quorb::test::detail::LoopServer loop_;
};

// A node for one row: whatever peer processes it needs, and the connector's
// settings. `origin_port` is where the node should send the connection.
struct Node {
  // Type-erased owner that keeps the row's servers, processes or temp files alive for as long as
  // the Node lives.
  std::shared_ptr<void> peer;
  // Node host, outbound kind and node port, handed to ProxyConnector unchanged.
  ProxyConnectorConfig config;
  // The port asked of the node. It is the origin's port for relaying rows, and 8443 for capture
  // rows, where that port only appears in the header and log lines.
  std::uint16_t target_port = 0;
  // How the client ends its sending side once the body is written.
  // ss-server drops the whole connection on a client's half-close, so its
  // rows leave the end to the origin. VMess rows end with the empty chunk
  // alone: v2ray closes the connection once it has read that chunk and its
  // response is done, and a close_notify or WebSocket close arriving then
  // stays unread, so its kernel answers with a reset that drops the echo
  // still queued for the client.
  enum class Finish { Shutdown, VmessEndChunk, None } finish = Finish::Shutdown;
  std::function<void()> check;  // runs after the relay
  // Connect log lines, each after "proxy connector '<name>' ".
  std::vector<std::string> log;
};

// Builds the shared "local target … via …" fragment that several expected log lines embed.
std::string via(std::uint16_t origin_port, std::uint16_t node_port) {
  return fmt::format("local target 127.0.0.1:{} via 127.0.0.1:{}", origin_port, node_port);
}

// The name is also the gtest parameter name, which may hold only letters, digits and underscores.
// That is why the builders replace every '-'.
struct Row {
  std::string name;
  // Receives the echo origin's port. The capture rows ignore it.
  std::function<Node(std::uint16_t origin_port)> make;
};

using quorb::test::V2rayTransport;
using transport::TransportKind;

// The client side of a v2ray inbound's stream settings.
TrojanTransportConfig v2ray_transport(const quorb::test::V2rayServer& server) {
  const auto& o = server.options();
  TrojanTransportConfig t;
  // Plain tcp and tls keep the default stream transport. ws and h2 carry the inbound's path, and
  // h2 also asks for ALPN "h2".
  switch (o.transport) {
    case V2rayTransport::tcp:
    case V2rayTransport::tls: break;
    case V2rayTransport::ws:
    case V2rayTransport::ws_tls:
      t.transport = TransportKind::WebSocket;
      t.ws_path = o.path;
      break;
    case V2rayTransport::h2_tls:
      t.transport = TransportKind::Http2;
      t.ws_path = o.path;
      t.tls_alpn = "h2";
      break;
  }
  // The TLS variants also enable TLS with the server's SNI and trust the certificate file the test
  // server generated.
  if (quorb::test::uses_tls(o.transport)) {
    t.tls_enabled = true;
    t.tls_sni = o.sni;
    t.ca_cert_path = server.certificate().cert.string();
  }
  return t;
}

OutboundKind v2ray_kind(V2rayProtocol protocol, const std::string& uuid, const std::string& secret,
                        const std::string& vmess_security, TrojanTransportConfig transport) {
  // shadowsocks has no case that returns here, so it reaches the RawTcp{} return, as would any
  // value outside the switch.
  switch (protocol) {
    case V2rayProtocol::vmess: return VmessKind{uuid, vmess_security, std::move(transport)};
    case V2rayProtocol::vless: return VlessKind{uuid, std::nullopt, std::nullopt, std::move(transport)};
    case V2rayProtocol::trojan: return TrojanKind{secret, std::move(transport)};
    case V2rayProtocol::shadowsocks: break;
  }
  return RawTcp{};
}

// Starts a V2rayServer, points the connector at its port, and collects the connect log lines that
// the transport and protocol produce. VMess rows end with the empty chunk and the rest shut down
// their sending side.
Node v2ray_node(V2rayProtocol protocol, V2rayTransport transport, std::uint16_t origin_port) {
  auto server =
      std::make_shared<quorb::test::V2rayServer>(quorb::test::V2rayOptions{.protocol = protocol, .transport = transport});
  const auto& o = server->options();
  OutboundKind kind = v2ray_kind(protocol, o.uuid, o.password, o.vmess_security, v2ray_transport(*server));
  const auto port = server->port();
  // Aggregate order is peer, config, target_port, finish, check, log. check stays empty for these
  // rows.
  Node node{server, {"127.0.0.1", std::move(kind), port}, origin_port,
            protocol == V2rayProtocol::vmess ? Node::Finish::VmessEndChunk : Node::Finish::Shutdown, {}, {}};
  node.log.push_back(fmt::format("starting {} live transport connect: {}", quorb::test::to_string(protocol),
                                 via(origin_port, port)));
  if (quorb::test::uses_tls(transport)) {
    node.log.push_back(fmt::format("established TLS transport to 127.0.0.1:{} with server_name='{}'", port, o.sni));
  }
  if (transport == V2rayTransport::ws || transport == V2rayTransport::ws_tls) {
    // The WebSocket host logged is the bare IP for plain ws and the SNI for ws_tls.
    const std::string host = transport == V2rayTransport::ws ? "127.0.0.1" : o.sni;
    node.log.push_back(fmt::format("established WebSocket transport host='{}' path='{}'", host, o.path));
  }
  if (transport == V2rayTransport::h2_tls) {
    node.log.push_back(fmt::format("established HTTP/2 transport authority='{}' path='configured'", o.sni));
  }
  if (protocol == V2rayProtocol::vmess) {
    node.log.push_back("built vmess handshake (");
    node.log.push_back(fmt::format("sent vmess handshake to 127.0.0.1:{} for 127.0.0.1:{}, wrapping with VmessAuthStream",
                                   port, origin_port));
  }
  return node;
}

// Plain-TCP overload, used by the trojan_v2ray_tcp row.
Node v2ray_node(V2rayProtocol protocol, std::uint16_t origin_port) {
  return v2ray_node(protocol, V2rayTransport::tcp, origin_port);
}

// Fixed client id that the h2c config and the connector both use, so the two sides agree.
constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray serves its h2 transport as cleartext HTTP/2 when no TLS is set.
Node v2ray_h2c_node(V2rayProtocol protocol, std::uint16_t origin_port) {
  // Writes its own v2ray config, because this inbound runs h2 without TLS. Doubled braces in the
  // format strings are fmt escapes for literal braces. VMess clients carry alterId 0, and VLESS
  // needs "decryption": "none".
  auto v2ray = std::make_shared<quorb::test::PeerProcess>("v2ray-h2c");
  auto port = quorb::test::free_tcp_port();
  const std::string settings =
      protocol == V2rayProtocol::vmess
          ? fmt::format(R"({{"clients": [{{"id": "{}", "alterId": 0}}]}})", kUuid)
          : fmt::format(R"({{"clients": [{{"id": "{}"}}], "decryption": "none"}})", kUuid);
  auto config = v2ray->write_file("config.json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "{}", "settings": {},
    "streamSettings": {{"network": "h2", "httpSettings": {{"path": "/h2c", "host": ["h2c.test"]}}}}}}],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                             port, quorb::test::to_string(protocol), settings));
  // Waiting for the port to listen before returning keeps the first connect from racing the
  // process start.
  v2ray->start({"v2ray", "-config", config.string()});
  v2ray->wait_tcp_listening(port);
  TrojanTransportConfig t;
  t.transport = TransportKind::Http2;
  t.ws_path = "/h2c";
  t.ws_host = "h2c.test";
  // The empty password and "aes-128-gcm" are passed for every protocol. Only the VMess branch of
  // v2ray_kind reads the security value, and neither h2c protocol reads the password.
  OutboundKind kind = v2ray_kind(protocol, std::string(kUuid), "", "aes-128-gcm", t);
  // Only the HTTP/2 line is expected. Its authority is the configured host, h2c.test.
  return {v2ray,
          {"127.0.0.1", std::move(kind), port},
          origin_port,
          protocol == V2rayProtocol::vmess ? Node::Finish::VmessEndChunk : Node::Finish::Shutdown,
          {},
          {"established HTTP/2 transport authority='h2c.test' path='configured'"}};
}

// trojan-gfw over TLS with its self-signed certificate as the trust anchor.
// It ends the whole connection when either side ends, so the origin closes.
// max_tls12: the server held to TLS 1.2 by an OpenSSL configuration.
Node trojan_gfw_node(std::uint16_t origin_port, bool max_tls12 = false) {
  quorb::test::TrojanOptions options;
  std::shared_ptr<quorb::test::TempDir> conf_dir;
  // Only the TLS 1.2 row writes an OpenSSL config. It reaches the server through OPENSSL_CONF in
  // the server's environment and caps MaxProtocol at TLSv1.2.
  if (max_tls12) {
    conf_dir = std::make_shared<quorb::test::TempDir>("quorb-trojan-tls12");
    auto conf = conf_dir->write("openssl.cnf",
                                "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
                                "[defaults]\nMaxProtocol = TLSv1.2\n");
    options.env.push_back("OPENSSL_CONF=" + conf.string());
  }
  auto server = std::make_shared<quorb::test::TrojanServer>(options);
  TrojanTransportConfig t;
  t.tls_enabled = true;
  t.tls_sni = server->options().sni;
  t.ca_cert_path = server->certificate().cert.string();
  OutboundKind kind = TrojanKind{server->options().password, t};
  // A pair owns both the server and the config directory, so openssl.cnf outlives the server
  // process. conf_dir is null for the default row.
  return {std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(server, conf_dir),
          {"127.0.0.1", std::move(kind), server->port()},
          origin_port,
          Node::Finish::None,
          {},
          {fmt::format("established TLS transport to 127.0.0.1:{} with server_name='localhost'", server->port())}};
}

// The REALITY stand-in in front of a plain-TCP v2ray inbound: the stand-in
// ends REALITY and relays the inner bytes to v2ray.
struct RealityChain {
  quorb::test::V2rayServer v2ray;
  quorb::test::PeerProcess reality{"reality-server"};
  // A fresh X25519 pair per chain. The private half goes to the REALITY server and the public half
  // to the connector in reality_node.
  crypto::X25519KeyPair key = crypto::x25519_generate();
  std::uint16_t port = quorb::test::free_tcp_port();

  // Members initialise in declaration order, so v2ray and port exist before the body passes
  // v2ray.port() as the relay target.
  explicit RealityChain(V2rayProtocol protocol) : v2ray(quorb::test::V2rayOptions{.protocol = protocol}) {
    reality.start({"node", (quorb::test::peers_dir() / "reality-server.mjs").string(), "--port", std::to_string(port),
                   // One argument: a base64url key may start with "-".
                   "--private-key=" + key_text(key.private_key), "--short-ids", "a1b2", "--server-names",
                   "www.example.com", "--target", fmt::format("127.0.0.1:{}", v2ray.port())});
    // Blocks until the server prints "listening", so connects do not reach an unbound port.
    reality.wait_output("listening");
  }
  // Both keys go through this one function, so the server and the connector see the same base64url
  // form.
  static std::string key_text(ByteView key) { return base64_encode(key, Base64Alphabet::UrlSafe, false); }
};

Node reality_node(V2rayProtocol protocol, std::uint16_t origin_port) {
  auto chain = std::make_shared<RealityChain>(protocol);
  TrojanTransportConfig t;
  t.reality = transport::TrojanRealityConfig{
      "www.example.com", RealityChain::key_text(chain->key.public_key), "a1b2", "chrome", "auto", std::nullopt};
  const auto& o = chain->v2ray.options();
  OutboundKind kind = v2ray_kind(protocol, o.uuid, o.password, o.vmess_security, t);
  return {chain,
          {"127.0.0.1", std::move(kind), chain->port},
          origin_port,
          protocol == V2rayProtocol::vmess ? Node::Finish::VmessEndChunk : Node::Finish::None,
          {},
          {fmt::format("established REALITY transport to 127.0.0.1:{} with server_name='www.example.com' keyshare='auto'",
                       chain->port)}};
}

Node ss_node(const std::string& method, std::uint16_t origin_port) {
  auto server = std::make_shared<quorb::test::SsServer>(
      quorb::test::ShadowsocksOptions{.method = method, .password = "matrix-secret", .udp = false, .obfs = ""});
  // Every method in the matrix must parse. The connector receives the same password the server was
  // started with.
  auto cipher = protocol::shadowsocks::ShadowsocksCipher::parse(method);
  EXPECT_TRUE(cipher);
  ShadowsocksKind kind{{"ss-node", "matrix-secret", *cipher}, std::nullopt};
  const auto port = server->port();
  return {server,
          {"127.0.0.1", kind, port},
          origin_port,
          Node::Finish::None,
          {},
          {fmt::format("starting shadowsocks stream connect: {}", via(origin_port, port)),
           fmt::format("sent shadowsocks handshake to 127.0.0.1:{} for 127.0.0.1:{}", port, origin_port)}};
}

// No proxy sits in between: the capture server acts as the node, reads the optional raw-target
// header and echoes the body. The handshake is 28 bytes with the "meta" prefix and 0 without.
Node capture_node(bool with_header) {
  auto capture = std::make_shared<CaptureServer>(with_header, kBody);
  OutboundKind kind = RawTcp{};
  if (with_header) kind = RawTcpTarget{Bytes{'m', 'e', 't', 'a'}};
  const auto port = capture->port();
  Node node{capture, {"127.0.0.1", std::move(kind), port}, 8443, Node::Finish::Shutdown, {}, {}};
  const std::string_view name = with_header ? "rawtcp-target" : "rawtcp";
  node.log = {fmt::format("starting {} tcp connect: {}", name, via(8443, port)),
              fmt::format("connected to remote 127.0.0.1:{} for 127.0.0.1:8443", port),
              fmt::format("built {} handshake ({} bytes) for 127.0.0.1:8443", name, with_header ? 28 : 0),
              fmt::format("sent {} handshake to 127.0.0.1:{} for 127.0.0.1:8443", name, port)};
  // The lambda holds the shared_ptr, so the capture server lives until the check has run.
  node.check = [capture, with_header] {
    if (!with_header) {
      EXPECT_EQ(capture->header(), "");
      return;
    }
    // magic, prefix "meta", host "127.0.0.1", port 8443
    std::string expected("VAROZUDA1\x00\x04meta\x00\x09" "127.0.0.1\x20\xfb", 28);
    // Hex is compared so that a mismatch prints readable bytes.
    EXPECT_EQ(hex_encode(as_bytes(capture->header())), hex_encode(as_bytes(expected)));
  };
  return node;
}

// Builds 22 rows: 2 raw, 7 each for VLESS and VMess (five transports, h2c and REALITY), 3 trojan
// and 3 shadowsocks.
std::vector<Row> matrix_rows() {
  std::vector<Row> rows{Row{"raw", [](std::uint16_t) { return capture_node(false); }},
                        Row{"raw_target", [](std::uint16_t) { return capture_node(true); }}};
  for (auto protocol : {V2rayProtocol::vless, V2rayProtocol::vmess}) {
    for (auto transport : {V2rayTransport::tcp, V2rayTransport::tls, V2rayTransport::ws, V2rayTransport::ws_tls,
                           V2rayTransport::h2_tls}) {
      std::string name = fmt::format("{}_v2ray_{}", quorb::test::to_string(protocol), quorb::test::to_string(transport));
      std::ranges::replace(name, '-', '_');
      rows.push_back({name, [=](std::uint16_t p) { return v2ray_node(protocol, transport, p); }});
    }
    rows.push_back({fmt::format("{}_v2ray_h2c", quorb::test::to_string(protocol)),
                    [=](std::uint16_t p) { return v2ray_h2c_node(protocol, p); }});
    rows.push_back({fmt::format("{}_reality_v2ray_tcp", quorb::test::to_string(protocol)),
                    [=](std::uint16_t p) { return reality_node(protocol, p); }});
  }
  rows.push_back({"trojan_v2ray_tcp", [](std::uint16_t p) { return v2ray_node(V2rayProtocol::trojan, p); }});
  rows.push_back({"trojan_gfw_tls", [](std::uint16_t p) { return trojan_gfw_node(p); }});
  rows.push_back({"trojan_gfw_tls12", [](std::uint16_t p) { return trojan_gfw_node(p, true); }});
  // Each method is copied into its lambda by value, so the row outlives the loop variable.
  for (std::string method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    std::string name = "ss_" + method;
    std::ranges::replace(name, '-', '_');
    rows.push_back({name, [=](std::uint16_t p) { return ss_node(method, p); }});
  }
  return rows;
}

class ConnectorMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(ConnectorMatrix, MovesOneMebibyteEachWay) {
  // Echoes up to kBody bytes and then closes.
  protocol::test::ClosingEchoServer origin(kBody);
  // The node is built after the origin so it knows the origin's port, and it is destroyed before
  // the origin.
  Node node = GetParam().make(origin.port());
  ProxyConnector connector("matrix-" + GetParam().name, node.config);
  Bytes body = protocol::test::test_body(kBody);
  quorb::test::LogCapture log;
  // A copy of the finish mode, so the finish lambda captures a plain value.
  const auto finish = node.finish;
  auto outcome = run_async([&]() -> asio::awaitable<protocol::test::RelayOutcome> {
    auto stream = co_await connector.connect_stream(std::string(kHost), node.target_port);
    if (!stream) {
      ADD_FAILURE() << stream.error().to_string();
      co_return protocol::test::RelayOutcome{};
    }
    co_return co_await protocol::test::relay_body(**stream, body,
                                                  [finish](net::ProxyStream& s) -> asio::awaitable<void> {
                                                    if (finish == Node::Finish::None) co_return;
                                                    if (finish == Node::Finish::VmessEndChunk) {
                                                      // Writing an empty buffer sends the VMess end chunk.
                                                      // value_or(1) turns a failed write into a mismatch,
                                                      // because success must report 0 bytes written.
                                                      EXPECT_EQ((co_await s.write({})).value_or(1), 0u);
                                                      co_return;
                                                    }
                                                    EXPECT_TRUE(co_await s.shutdown());
                                                  });
  }());
  protocol::test::expect_echoed(outcome, body);
  if (node.check) node.check();
  // The connector's name is "matrix-" plus the row name, and every expected line follows this
  // prefix.
  const std::string prefix = fmt::format("proxy connector '{}' ", connector.name());
  // Each expected line must be found exactly once.
  for (const auto& line : node.log) EXPECT_EQ(log.wait_for(prefix + line).size(), 1u) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Outbounds, ConnectorMatrix,
    ::testing::ValuesIn(matrix_rows()),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Many connects at once through one connector: every byte comes back and
// every descriptor is closed again (the WebSocket pumps and HTTP/2 carrier
// tasks end a moment after their streams).
class ConnectorConcurrency : public ::testing::TestWithParam<V2rayTransport> {};

TEST_P(ConnectorConcurrency, TwoHundredStreamsThroughOneVlessConnector) {
  // Each stream moves 16 KiB, and the origin echoes the same amount per connection.
  constexpr std::size_t kStreams = 200;
  constexpr std::size_t kEach = 16 * 1024;
  auto executor = quorb::test::test_runtime().executor();
  quorb::test::open_runtime_descriptors();
  {
    protocol::test::ClosingEchoServer origin(kEach);
    Node node = v2ray_node(V2rayProtocol::vless, GetParam(), origin.port());
    const ProxyConnector connector("matrix-concurrent", node.config);
    // Counted with the node still up: a connection left open would stay so.
    const int fds_before = quorb::test::open_fd_count();
    std::vector<std::future<protocol::test::RelayOutcome>> runs;
    std::vector<Bytes> bodies;
    // All bodies are built before any task starts, so bodies never reallocates while tasks hold
    // references into it.
    for (std::size_t i = 0; i < kStreams; ++i) {
      Bytes body = protocol::test::test_body(kEach + i);
      // The body is made i bytes longer and then its first i are dropped, so every body is kEach
      // bytes long but starts at a different point. For example, stream 3 keeps bytes 3 to 16386
      // of a 16387-byte body.
      body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(i));  // a different body per stream
      bodies.push_back(std::move(body));
    }
    for (std::size_t i = 0; i < kStreams; ++i) {
      // Runs every stream on the shared test runtime at once. The futures let this thread wait for
      // each result.
      runs.push_back(asio::co_spawn(
          executor,
          [&connector, &node, &body = bodies[i]]() -> asio::awaitable<protocol::test::RelayOutcome> {
            auto stream = co_await connector.connect_stream(std::string(kHost), node.target_port);
            if (!stream) {
              ADD_FAILURE() << stream.error().to_string();
              co_return protocol::test::RelayOutcome{};
            }
            // No half-close: v2ray ends a connection soon after its uplink
            // ends, which a loaded machine can make come before the echo.
            co_return co_await protocol::test::relay_body(
                **stream, body, [](net::ProxyStream&) -> asio::awaitable<void> { co_return; });
          },
          asio::use_future));
    }
    // Waits on the futures in order and checks each echo against its own body.
    for (std::size_t i = 0; i < kStreams; ++i) protocol::test::expect_echoed(runs[i].get(), bodies[i]);
    // Polls for up to 500 × 10 ms = 5 s, because descriptors close a moment after their streams
    // end.
    for (int i = 0; i < 500 && quorb::test::open_fd_count() != fds_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(quorb::test::open_fd_count(), fds_before);
  }
}

// One plain transport and two TLS ones, one WebSocket-based and one HTTP/2-based.
INSTANTIATE_TEST_SUITE_P(Transports, ConnectorConcurrency,
                         ::testing::Values(V2rayTransport::tcp, V2rayTransport::ws_tls, V2rayTransport::h2_tls),
                         [](const ::testing::TestParamInfo<V2rayTransport>& info) {
                           std::string name = quorb::test::to_string(info.param);
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace quorb::connector
