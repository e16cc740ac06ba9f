// relay_udp against scripted nodes on loopback: the refusals that need no
// network, the Shadowsocks exchange through an echoing node, and how replies
// that are cut short, malformed, late or missing end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/timeout.h"
#include "connector/udp_relay.h"
#include "connector/xudp.h"
#include "crypto/hash.h"
#include "protocol/trojan/request.h"
#include "protocol/vmess/test_node.h"
#include "support/async_test.h"
#include "support/echo_server.h"

namespace quorb::connector {
namespace {

namespace asio = boost::asio;
namespace ss = protocol::shadowsocks;
namespace trojan = protocol::trojan;
namespace vmess = protocol::vmess;
using namespace std::chrono_literals;
using quorb::test::run_async;

// Reply limit for every case that is meant to time out, so a silent node or a hanging lookup ends
// the test after a fraction of a second instead of the default wait.
constexpr auto kShortLimit = 300ms;

// A TCP node on 127.0.0.1 for one connection. It reads until `script`
// gives the pieces to answer the bytes so far with, writes each piece after
// a short pause, and then shuts its sending side (close_after) or stays
// silent until the client leaves.
class ScriptedTcpNode {
 public:
  using Script = std::function<std::optional<std::vector<Bytes>>(const Bytes& received)>;

  // Every field that serve reads is set before the thread starts, and the thread is started last
  // for this reason; a throw before that point leaves no thread to join.
  ScriptedTcpNode(Script script, bool close_after) : script_(std::move(script)), close_after_(close_after) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address is bound with port zero, so the kernel picks a free loopback port; getsockname
    // then reads back which one, and port_ takes it. The backlog of one is enough for the single
    // connection served.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("scripted node: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Answers with `pieces` once `expect` bytes (at least one) have arrived.
  ScriptedTcpNode(std::vector<Bytes> pieces, bool close_after, std::size_t expect = 1)
      : ScriptedTcpNode(
            [pieces = std::move(pieces), expect](const Bytes& in) -> std::optional<std::vector<Bytes>> {
              // Until `expect` bytes have arrived the script answers nullopt and serve keeps
              // reading. With expect = expected.size() in the Trojan test, the node holds its
              // reply until the association header and the first packet are both in.
              if (in.size() < expect) return std::nullopt;
              return pieces;
            },
            close_after) {}
  // join returns only when serve ends, which after an accepted connection means the client has
  // closed or reset it; the relay under test must therefore have left before the node goes out of
  // scope.
  ~ScriptedTcpNode() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept when nobody came
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  // What the client sent before the reply.
  Bytes received() const {
    // serve writes received_ from its own thread, so the copy is taken under the same mutex.
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Accepts exactly one connection. Bytes pile up in `in` and the script sees the whole prefix
  // after each read. If the client closes before the script is satisfied, pieces stays empty and
  // nothing is sent.
  void serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::uint8_t buf[4096];
    std::optional<std::vector<Bytes>> pieces;
    Bytes in;
    while (!pieces) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero is end of stream and negative is an error; both stop the reading without a reply.
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
      {
        std::lock_guard lock(mutex_);
        // The snapshot is refreshed after every read, so received() shows what arrived even when
        // the script never answers.
        received_ = in;
      }
      pieces = script_(in);
    }
    // No answer from the script, or an empty piece list, leads straight to the shutdown or drain
    // below.
    for (const auto& piece : pieces.value_or(std::vector<Bytes>{})) {
      // The pause lets the client take each piece in a separate read, so the tests cover reply
      // frames that are split across reads.
      std::this_thread::sleep_for(20ms);
      // MSG_NOSIGNAL makes a send to a vanished client fail with an error rather than raise
      // SIGPIPE, which would end the whole test process.
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    }
    // Sending FIN lets the client see end of stream right after the last piece; without it a
    // client that needs more bytes waits out its reply limit.
    if (close_after_) ::shutdown(fd, SHUT_WR);
    // The connection stays open until the client closes it, so a node with close_after false looks
    // silent rather than gone.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

  Script script_;
  bool close_after_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Mutable so that the const received() can lock it.
  mutable std::mutex mutex_;
  Bytes received_;
  std::thread thread_;
};

// A UDP node on 127.0.0.1 that answers each datagram with reply(datagram),
// or not at all when that gives none.
class ScriptedUdpNode {
 public:
  // Same port-zero bind and getsockname read-back as the TCP node; the thread again starts only
  // after fd_ and port_ are set.
  explicit ScriptedUdpNode(std::function<std::optional<Bytes>(ByteView)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("scripted node: cannot bind");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUdpNode() {
    // serve polls in 20 ms steps, so it notices the flag within about one step; the socket is
    // closed only after join, so serve never touches a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    // 65536 bytes holds any UDP datagram whole, so recvfrom never truncates what the client sent.
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll timeout is what lets the loop recheck stop_; a timeout or a poll error
      // simply loops again.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      // The view covers only the n bytes received, not the whole buffer.
      auto answer = reply_(ByteView(buf.data(), static_cast<std::size_t>(n)));
      // The answer goes back to the sender's own address, which is where the relay's socket waits
      // for it.
      if (answer) ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  std::function<std::optional<Bytes>(ByteView)> reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it on one thread while serve reads it on another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port where nothing listens (TCP and UDP).
std::uint16_t closed_port() {
  // The node is destroyed when the function returns, freeing the kernel-chosen port; the tests use
  // that number as a loopback port where they have no TCP or UDP socket.
  ScriptedUdpNode gone([](ByteView) { return std::nullopt; });
  return gone.port();
}

ProxyConnector connector_for(OutboundKind kind, std::uint16_t port, std::string server = "127.0.0.1") {
  // The server defaults to a loopback literal; a name such as "node.test" makes the relay go
  // through the resolver instead.
  return ProxyConnector("udp-test", {std::move(server), std::move(kind), port});
}

ShadowsocksKind ss_kind(std::string_view method, std::string password = "udp-secret") {
  // The method must be a name that ShadowsocksCipher::parse accepts, since its value() is taken
  // directly.
  return {{"ss-node", std::move(password), ss::ShadowsocksCipher::parse(method).value()}, std::nullopt};
}

ConnectorResult<Bytes> relay(const ProxyConnector& c, std::string host, std::uint16_t port, ByteView payload,
                             UdpRelayOptions options = {}) {
  // Runs relay_udp_with to completion through run_async; the payload view is copied into its own
  // Bytes for the call.
  return run_async(relay_udp_with(c, std::move(host), port, Bytes(payload.begin(), payload.end()), std::move(options)));
}

// Fails with the expected kind, I/O error kind (when there is one) and text.
void expect_error(const ConnectorResult<Bytes>& r, ConnectorError::Kind kind, std::string_view text,
                  std::optional<IoErrorKind> io_kind = std::nullopt) {
  // The streamed message is built only when the assertion fails, that is when r holds a reply, so
  // reading r->size() there is valid.
  ASSERT_FALSE(r) << "unexpected reply of " << r->size() << " bytes";
  // The full text is printed beside a kind mismatch, so a wrong kind shows which error came
  // instead.
  EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  EXPECT_EQ(r.error().to_string(), text);
  if (io_kind) {
    // ASSERT rather than EXPECT, so a missing I/O error stops the check before the null is
    // dereferenced.
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->kind(), *io_kind);
  }
}

// A resolver that counts its calls in *calls and answers with `answer`.
net::HostResolver fake_resolver(IoResult<net::TcpEndpoints> answer,
                                std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0)) {
  // Host and service are ignored and the same answer comes back on every call. The counter sits
  // behind a shared_ptr so copies of the resolver held in options still count into the caller's
  // total.
  return [calls, answer](std::string, std::string) -> asio::awaitable<IoResult<net::TcpEndpoints>> {
    ++*calls;
    co_return answer;
  };
}

// Each case names its node "node.test", which would need the resolver; a count of zero calls shows
// that the refusal comes before any lookup.
TEST(UdpRelay, KindsWithoutUdpFailBeforeAnyNetworkActivity) {
  struct Case {
    OutboundKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {RawTcp{}, "config error: raw TCP connector does not support UDP relay"},
      {RawTcpTarget{Bytes{1}}, "config error: raw TCP connector does not support UDP relay"},
      {VlessKind{"b831381d-6324-4d53-ad4f-8cda48b30811", std::nullopt, std::nullopt, std::nullopt},
       "config error: VLESS UDP relay is not supported by quorb-node live relay yet"},
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The empty endpoint list never matters here, because the resolver is expected never to run.
  const auto resolver = fake_resolver(net::TcpEndpoints{}, calls);
  for (const auto& c : cases) {
    auto r = relay(connector_for(c.kind, 9, "node.test"), "1.1.1.1", 53, as_bytes("q"),
                   {.reply_limit = kShortLimit, .resolver = resolver});
    expect_error(r, ConnectorError::Kind::Config, c.text);
  }
  EXPECT_EQ(*calls, 0);
}

TEST(UdpRelay, TrojanAndVmessRefuseTransportsOtherThanPlainTcp) {
  using transport::TransportKind;
  // Each of the five configs differs from the default in one setting: WebSocket, gRPC, HTTP/2,
  // TLS, or REALITY.
  std::vector<TrojanTransportConfig> transports(5);
  transports[0].transport = TransportKind::WebSocket;
  transports[1].transport = TransportKind::Grpc;
  transports[2].transport = TransportKind::Http2;
  transports[3].tls_enabled = true;
  transports[4].reality = transport::TrojanRealityConfig{};
  for (const auto& t : transports) {
    // A closed port means that if the config check were passed by, the result would be a connect
    // error of another kind, and the test would catch it.
    expect_error(relay(connector_for(TrojanKind{"pw", t}, closed_port()), "1.1.1.1", 53, as_bytes("q")),
                 ConnectorError::Kind::Config,
                 "config error: Trojan UDP relay currently supports only raw TCP transport");
    expect_error(relay(connector_for(VmessKind{"b831381d-6324-4d53-ad4f-8cda48b30811", "auto", t}, closed_port()),
                       "1.1.1.1", 53, as_bytes("q")),
                 ConnectorError::Kind::Config, "config error: VMess UDP relay currently supports only raw TCP transport");
  }
}

// ---- Shadowsocks ----

// An echoing node answers with the client's own packet, which a legacy AEAD
// or plain client reads as a reply from the destination.
TEST(UdpRelayShadowsocks, EchoNodeOnBothFamilies) {
  quorb::test::UdpEchoServer echo(true);
  const std::string payload = "a datagram that comes back";
  // One unencrypted method and two AEAD ciphers, each run against both address families below.
  for (const char* method : {"none", "aes-128-gcm", "chacha20-ietf-poly1305"}) {
    // Literal IPv4 and IPv6 server addresses need no resolver, and the relay must open a socket of
    // the matching family for each.
    for (const char* server : {"127.0.0.1", "::1"}) {
      auto r = relay(connector_for(ss_kind(method), echo.port(), server), "9.9.9.9", 53, as_bytes(payload));
      ASSERT_TRUE(r) << method << " " << server << ": " << r.error().to_string();
      EXPECT_EQ(as_chars(*r), payload);
    }
  }
  // A node name whose first address is IPv6 gets an IPv6 socket.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto resolver = fake_resolver(net::TcpEndpoints{{asio::ip::make_address("::1"), echo.port()},
                                                        {asio::ip::make_address("127.0.0.1"), echo.port()}},
                                      calls);
  auto r = relay(connector_for(ss_kind("aes-256-gcm"), echo.port(), "node.test"), "dns.example", 53,
                 as_bytes(payload), {.resolver = resolver});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(as_chars(*r), payload);
  // Two names are in play, the node and the target "dns.example", yet the resolver runs once, so
  // only the node name is looked up locally.
  EXPECT_EQ(*calls, 1);
}

TEST(UdpRelayShadowsocks, MalformedRepliesFailAsHandshake) {
  struct Case {
    Bytes reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Bytes(40, 0xAB), "handshake failed: shadowsocks crypto error: decrypt udp payload failed"},
      {Bytes(10, 0xAB), "handshake failed: truncated shadowsocks payload while parsing udp response"},
  };
  for (const auto& c : cases) {
    // The lambda captures c by reference; this is fine because the node is destroyed at the end of
    // each iteration, while c is still alive.
    ScriptedUdpNode node([&](ByteView) { return std::optional<Bytes>(c.reply); });
    expect_error(relay(connector_for(ss_kind("aes-128-gcm"), node.port()), "1.1.1.1", 53, as_bytes("q")),
                 ConnectorError::Kind::Handshake, c.text);
  }
}

TEST(UdpRelayShadowsocks, SilentNodeTimesOut) {
  ScriptedUdpNode node([](ByteView) { return std::nullopt; });
  // The node reads every datagram and never answers, so only the short reply limit ends the
  // exchange.
  expect_error(relay(connector_for(ss_kind("aes-128-gcm"), node.port()), "1.1.1.1", 53, as_bytes("q"),
                     {.reply_limit = kShortLimit}),
               ConnectorError::Kind::Relay, "relay failed: timed out waiting for shadowsocks UDP response",
               IoErrorKind::TimedOut);
}

TEST(UdpRelayShadowsocks, UnreachableAndUnresolvedNodes) {
  // Nothing on the port: the kernel's refusal arrives as the receive error.
  auto refused = relay(connector_for(ss_kind("aes-128-gcm"), closed_port()), "1.1.1.1", 53, as_bytes("q"));
  // Only the kind and I/O kind are checked here, not the message text.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConnectorError::Kind::Relay);
  ASSERT_NE(refused.error().io_error(), nullptr);
  EXPECT_EQ(refused.error().io_error()->kind(), IoErrorKind::ConnectionRefused);

  // An empty but successful lookup is reported as AddrNotAvailable under Connect.
  expect_error(relay(connector_for(ss_kind("aes-128-gcm"), 9, "node.test"), "1.1.1.1", 53, as_bytes("q"),
                     {.resolver = fake_resolver(net::TcpEndpoints{})}),
               ConnectorError::Kind::Connect, "connect failed: no UDP address resolved for node.test:9",
               IoErrorKind::AddrNotAvailable);
  // A failed lookup keeps its own text and I/O kind and is only wrapped as a Connect error.
  expect_error(relay(connector_for(ss_kind("aes-128-gcm"), 9, "node.test"), "1.1.1.1", 53, as_bytes("q"),
                     {.resolver = fake_resolver(std::unexpected(IoError(IoErrorKind::NotFound, "no such host")))}),
               ConnectorError::Kind::Connect, "connect failed: no such host", IoErrorKind::NotFound);
}

TEST(UdpRelayShadowsocks, OversizedDatagramFailsToSend) {
  quorb::test::UdpEchoServer echo;
  // 70000 bytes exceed the largest UDP datagram, so the send itself fails; the echo server
  // counting zero datagrams confirms that nothing left.
  auto r = relay(connector_for(ss_kind("aes-128-gcm"), echo.port()), "1.1.1.1", 53, Bytes(70000, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Relay) << r.error().to_string();
  EXPECT_EQ(echo.datagrams(), 0u);
}

TEST(UdpRelayShadowsocks, EncoderErrorIsHandshake) {
  // A 256-character host cannot be encoded, since the address format gives a domain a one-byte
  // length (at most 255); the encoder's error comes back as Handshake, and port 9 is never
  // reached.
  auto r = relay(connector_for(ss_kind("aes-128-gcm"), 9), std::string(256, 'd'), 53, as_bytes("q"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Handshake) << r.error().to_string();
}

// ---- Trojan ----

const std::string kTrojanPassword = "trojan-udp-secret";

Bytes trojan_reply(const net::TargetAddress& source, std::uint16_t port, std::string_view payload) {
  // Builds a reply frame the way a node sends it, using the same encoder; value() is safe because
  // every caller passes a valid address and a short payload.
  return trojan::trojan_encode_udp_packet(source, port, as_bytes(payload)).value();
}

TEST(UdpRelayTrojan, SendsTheAssociationAndAssemblesAReplyInPieces) {
  const auto loopback = net::TargetAddress::ipv4({127, 0, 0, 1});
  Bytes expected = trojan::trojan_encode_request(trojan::trojan_password_hash(kTrojanPassword),
                                                 trojan::kTrojanCommandUdp, loopback, 5353, {})
                       .value();
  put_bytes(expected, trojan::trojan_encode_udp_packet(loopback, 5353, as_bytes("question")).value());

  Bytes reply = trojan_reply(loopback, 5353, "answer");
  // The first piece is the address type byte alone, so the relay must handle a frame header split
  // right after its first byte.
  const Bytes type_byte(reply.begin(), reply.begin() + 1);
  Bytes rest(reply.begin() + 1, reply.end());
  // A second complete frame follows the first in the same piece; the result must hold only
  // "answer", so the relay reads exactly one frame.
  put_bytes(rest, trojan_reply(loopback, 5353, "second frame, dropped"));
  // close_after is false, so the relay has to return after one frame rather than wait for end of
  // stream.
  ScriptedTcpNode node({type_byte, rest}, false, expected.size());
  // Plain TCP transport settings relay as no settings do.
  auto r = relay(connector_for(TrojanKind{kTrojanPassword, TrojanTransportConfig{}}, node.port()), "127.0.0.1", 5353,
                 as_bytes("question"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(as_chars(*r), "answer");
  // Hex strings make a mismatch readable in the failure output.
  EXPECT_EQ(hex_encode(node.received()), hex_encode(expected));
}

TEST(UdpRelayTrojan, DomainAndIpv6SourcesAndLargeReplies) {
  for (const auto& source : {net::TargetAddress::domain("dns.example"),
                             net::TargetAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}) {
    // A reply payload of 5000 bytes forces several reads.
    const std::string big(5000, 'z');  // several reads of at most 2048 bytes
    Bytes reply = trojan_reply(source, 53, big);
    // Domain replies: the type byte and the length byte come alone.
    ScriptedTcpNode node({Bytes(reply.begin(), reply.begin() + 2), Bytes(reply.begin() + 2, reply.end())}, true);
    auto r = relay(connector_for(TrojanKind{kTrojanPassword, std::nullopt}, node.port()), "dns.example", 53,
                   as_bytes("q"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(as_chars(*r), big);
  }
}

// For an IPv4 source the frame is type(1) + address(4) + port(2) = 7 bytes, then a length at bytes
// 7–8, then CR at 9 and LF at 10.
TEST(UdpRelayTrojan, BrokenReplies) {
  const auto loopback = net::TargetAddress::ipv4({127, 0, 0, 1});
  Bytes whole = trojan_reply(loopback, 53, "answer");
  Bytes bad_separator = whole;
  bad_separator[9] = 'X';  // the CR after the length
  struct Case {
    std::string name;
    std::vector<Bytes> pieces;
    ConnectorError::Kind kind;
    std::string text;
    std::optional<IoErrorKind> io_kind;
  };
  const std::vector<Case> cases = {
      {"half frame then close", {Bytes(whole.begin(), whole.begin() + 10)}, ConnectorError::Kind::Relay,
       "relay failed: trojan UDP stream closed before a complete response frame arrived", IoErrorKind::UnexpectedEof},
      {"closed at once", {}, ConnectorError::Kind::Relay,
       "relay failed: trojan UDP stream closed before a complete response frame arrived", IoErrorKind::UnexpectedEof},
      {"unknown address type", {Bytes{0x05, 0, 0}}, ConnectorError::Kind::Relay,
       "relay failed: unsupported trojan UDP address type 5", IoErrorKind::InvalidData},
      {"bad separator", {bad_separator}, ConnectorError::Kind::Handshake, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTcpNode node(c.pieces, true);
    auto r = relay(connector_for(TrojanKind{kTrojanPassword, std::nullopt}, node.port()), "127.0.0.1", 53,
                   as_bytes("q"));
    if (c.text.empty()) {
      // Asking the decoder for its own error on the same bytes keeps the test free of its exact
      // wording.
      auto decoded = trojan::trojan_decode_udp_packet(bad_separator);
      ASSERT_FALSE(decoded);
      expect_error(r, c.kind, "handshake failed: " + decoded.error().to_string());
    } else {
      expect_error(r, c.kind, c.text, c.io_kind);
    }
  }
}

TEST(UdpRelayTrojan, SilentNodeTimesOutAndClosedPortFailsToConnect) {
  // No pieces and no shutdown: the node reads until the client leaves, so the relay can only time
  // out.
  ScriptedTcpNode silent(std::vector<Bytes>{}, false);
  expect_error(relay(connector_for(TrojanKind{kTrojanPassword, std::nullopt}, silent.port()), "127.0.0.1", 53,
                     as_bytes("q"), {.reply_limit = kShortLimit}),
               ConnectorError::Kind::Relay, "relay failed: timed out waiting for trojan UDP response",
               IoErrorKind::TimedOut);
  auto r = relay(connector_for(TrojanKind{kTrojanPassword, std::nullopt}, closed_port()), "127.0.0.1", 53,
                 as_bytes("q"));
  ASSERT_FALSE(r);
  // A Trojan node on a closed port fails at the TCP connect, unlike Shadowsocks, whose refusal
  // arrives as a receive error.
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Connect) << r.error().to_string();
}

// A lookup that never answers (but can be cancelled).
net::HostResolver silent_resolver() {
  // It finishes only if the hour-long sleep completes; the tests rely on the exchange limit
  // cancelling it long before that.
  return [](std::string, std::string) -> asio::awaitable<IoResult<net::TcpEndpoints>> {
    co_await sleep_for(std::chrono::hours(1));
    co_return io_fail(IoErrorKind::Other, "unreachable");
  };
}

// A node whose connects hang: a listener with a full accept queue.
struct BlackholeNode {
  // The listener has backlog zero and never accepts, while three non-blocking connects fill its
  // queue; a later connect gets no answer and hangs until the relay's limit ends it.
  BlackholeNode() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), len);
      fillers.push_back(f);
    }
    // The pause gives the filler handshakes time to land in the queue before a test connects.
    std::this_thread::sleep_for(50ms);
  }
  ~BlackholeNode() {
    for (int f : fillers) ::close(f);
    ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
  std::vector<int> fillers;
};

TEST(UdpRelay, LookupAndConnectFallUnderTheExchangeLimit) {
  // The silent resolver makes the node-name lookup hang, so only reply_limit can end the exchange.
  const UdpRelayOptions silent{.reply_limit = kShortLimit, .resolver = silent_resolver()};
  auto limited = [](const ProxyConnector& c, const UdpRelayOptions& o) {
    // The outer five-second limit catches an exchange that ignores its own limit: an empty outer
    // result means the relay ran past it.
    return run_async(with_timeout(relay_udp_with(c, "1.1.1.1", 53, Bytes{1}, o), 5s));
  };
  for (auto kind : {OutboundKind(ss_kind("aes-128-gcm")), OutboundKind(TrojanKind{kTrojanPassword, std::nullopt})}) {
    auto r = limited(connector_for(kind, 9, "node.test"), silent);
    ASSERT_TRUE(r) << "the exchange outlived its limit";
    ASSERT_FALSE(*r);
    // With lookup hanging for both kinds, the exchange limit must end the lookup and report
    // Connect with TimedOut.
    EXPECT_EQ(r->error().kind(), ConnectorError::Kind::Connect);
    EXPECT_EQ(r->error().io_error()->kind(), IoErrorKind::TimedOut) << r->error().to_string();
  }
  BlackholeNode blackhole;
  auto r = limited(connector_for(TrojanKind{kTrojanPassword, std::nullopt}, blackhole.port), {.reply_limit = kShortLimit});
  ASSERT_TRUE(r) << "the connect outlived the exchange limit";
  ASSERT_FALSE(*r);
  // The blackhole node is reached by its literal address, so no lookup happens; the message names
  // the address and port that never answered.
  EXPECT_EQ(r->error().to_string(), "connect failed: timed out connecting to 127.0.0.1:" + std::to_string(blackhole.port));
}

TEST(UdpRelayTrojan, OversizedDatagramIsRefusedByTheEncoder) {
  ScriptedTcpNode node(std::vector<Bytes>{}, false);
  auto r = relay(connector_for(TrojanKind{kTrojanPassword, std::nullopt}, node.port()), "127.0.0.1", 53,
                 Bytes(65536, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Handshake) << r.error().to_string();
}

// ---- VMess ----

const std::string kVmessUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The node's view of a VMess UDP request: the keys from the sealed header
// (whose command must be UDP) and the bytes after it; none until the header
// is complete.
std::optional<std::pair<vmess::VmessHandshake, Bytes>> open_vmess_request(const Bytes& in) {
  // The layout read here is a 16-byte auth id, an 18-byte sealed length (2 bytes plus tag), and an
  // 8-byte nonce, so 16 + 18 + 8 = 42 bytes come before the sealed header.
  if (in.size() < 42) return std::nullopt;
  const ByteView auth_id = ByteView(in).first(16);
  const ByteView nonce = ByteView(in).subspan(34, 8);
  const auto cmd_key = vmess::vmess_command_key(vmess::parse_vmess_uuid(kVmessUuid).value());
  // Each sealed part uses a key and an IV derived from cmd_key with its own label, the auth id and
  // the nonce, under AES-128-GCM with the auth id as associated data; a failed open is recorded
  // but the buffer still comes back.
  auto open = [&](std::string_view key_label, std::string_view nonce_label, ByteView sealed) {
    auto key = vmess::vmess_kdf(cmd_key, {as_bytes(key_label), auth_id, nonce});
    auto iv = vmess::vmess_kdf(cmd_key, {as_bytes(nonce_label), auth_id, nonce});
    auto aead = crypto::Aead::create(crypto::AeadAlg::Aes128Gcm, ByteView(key).first(16)).value();
    Bytes out(sealed.size() - crypto::kAeadTagSize);
    EXPECT_TRUE(aead.open(ByteView(iv).first(12), auth_id, sealed, out));
    return out;
  };
  const Bytes len = open("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", ByteView(in).subspan(16, 18));
  const std::size_t header_len = load_be16(len.data());
  // The sealed header is header_len plus a 16-byte tag; with header_len 50, for example, 42 + 50 +
  // 16 = 108 bytes must be in.
  if (in.size() < 42 + header_len + 16) return std::nullopt;
  const Bytes header = open("VMess Header AEAD Key", "VMess Header AEAD Nonce", ByteView(in).subspan(42, header_len + 16));
  // Byte 37 of the opened header is taken as the command; bytes 1–16 are the request IV, 17–32 the
  // request key, and 33 the response auth.
  EXPECT_EQ(header[37], vmess::kVmessCommandUdp);
  vmess::VmessHandshake hs;
  std::copy_n(header.begin() + 1, 16, hs.request_iv.begin());
  std::copy_n(header.begin() + 17, 16, hs.request_key.begin());
  hs.response_auth = header[33];
  // The response key and IV are the first 16 bytes of the SHA-256 of the request key and IV.
  std::copy_n(crypto::hash(crypto::HashAlg::Sha256, hs.request_key).data(), 16, hs.response_key.begin());
  std::copy_n(crypto::hash(crypto::HashAlg::Sha256, hs.request_iv).data(), 16, hs.response_iv.begin());
  // What follows the sealed header is the body, which the node then opens as chunks.
  return std::pair{hs, Bytes(in.begin() + static_cast<std::ptrdiff_t>(42 + header_len + 16), in.end())};
}

// A VMess node that opens the client's first datagram, keeps its plaintext in
// *seen, and answers with what `answer` seals.
using VmessAnswer = std::function<std::vector<Bytes>(vmess::test::TestNode&, std::uint8_t response_auth)>;
ScriptedTcpNode::Script vmess_script(vmess::VmessSecurity security, VmessAnswer answer,
                                     std::shared_ptr<Bytes> seen) {
  // The script answers nothing until both the header and one whole body chunk have arrived; the
  // first chunk's plaintext goes into *seen for the test to decode.
  return [security, answer, seen](const Bytes& in) -> std::optional<std::vector<Bytes>> {
    auto opened = open_vmess_request(in);
    if (!opened) return std::nullopt;
    vmess::test::TestNode node(opened->first, security);
    auto chunks = node.open_chunks(opened->second);
    if (chunks.empty()) return std::nullopt;
    *seen = chunks.front();
    // answer receives the client's response auth so that a test can return it tampered.
    return answer(node, opened->first.response_auth);
  };
}

Bytes xudp_reply(std::string_view data, std::uint8_t status = 2) {
  // Fixed leading bytes, then the status (2 unless given) and a flag that is 1 when data follows,
  // then a big-endian length and the data. "pong", for example, becomes 00 04 00 01 02 01 00 04 70
  // 6f 6e 67.
  Bytes f = hex_decode("0004" "0001").value();
  put_u8(f, status);
  put_u8(f, data.empty() ? 0 : 1);
  if (!data.empty()) {
    put_be16(f, static_cast<std::uint16_t>(data.size()));
    put_bytes(f, data);
  }
  return f;
}

TEST(UdpRelayVmess, SendsOneXudpFrameAndReturnsTheReplyData) {
  // "auto" is run too; the node uses whatever VmessSecurity::parse makes of each name.
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none", "auto"}) {
    SCOPED_TRACE(security);
    auto seen = std::make_shared<Bytes>();
    ScriptedTcpNode node(vmess_script(vmess::VmessSecurity::parse(security).value(),
                                      [](vmess::test::TestNode& n, std::uint8_t) {
                                        return std::vector<Bytes>{n.response_header(), n.seal_chunk(xudp_reply("pong"))};
                                      },
                                      seen),
                         false);
    auto r = relay(connector_for(VmessKind{kVmessUuid, security, std::nullopt}, node.port()), "dns.example", 53,
                   as_bytes("ping"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(as_chars(*r), "pong");
    auto frame = decode_xudp_frame(*seen);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->session_id, 1);
    EXPECT_EQ(frame->status, XudpStatus::New);
    EXPECT_EQ(frame->network, kXudpNetworkUdp);
    EXPECT_EQ(frame->port, 53);
    EXPECT_EQ(frame->target, net::TargetAddress::domain("dns.example"));
    EXPECT_EQ(as_chars(frame->data), "ping");
    // Re-encoding the decoded frame must reproduce the sent bytes exactly, so the client sends
    // nothing beyond the fields checked above.
    EXPECT_EQ(hex_encode(encode_xudp_frame(*frame).value()), hex_encode(*seen));
  }
}

TEST(UdpRelayVmess, ReplyFramesThatCarryNothingOrDoNotDecode) {
  struct Case {
    std::string name;
    Bytes plain;  // the reply datagram's plaintext
    std::optional<std::string> error;
    // Ignored when error is empty, for a case that must succeed.
    IoErrorKind io_kind = IoErrorKind::Other;
  };
  const std::vector<Case> cases = {
      {"frame without data", xudp_reply(""), std::nullopt},
      {"empty datagram", {}, "relay failed: incomplete xudp frame in vmess UDP response", IoErrorKind::UnexpectedEof},
      {"unknown status", xudp_reply("x", 9), "relay failed: unsupported xudp status 9", IoErrorKind::InvalidData},
      {"data cut short", hex_decode("0004" "0001" "02" "01" "0010" "61").value(),
       "relay failed: incomplete xudp frame in vmess UDP response", IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Bytes>();
    // A local copy, so the lambda owns its own bytes.
    const Bytes plain = c.plain;
    ScriptedTcpNode node(vmess_script(vmess::VmessSecurity::Aes128Gcm,
                                      [plain](vmess::test::TestNode& n, std::uint8_t) {
                                        return std::vector<Bytes>{n.response_header(), n.seal_chunk(plain)};
                                      },
                                      seen),
                         false);
    auto r = relay(connector_for(VmessKind{kVmessUuid, "aes-128-gcm", std::nullopt}, node.port()), "1.2.3.4", 53,
                   as_bytes("q"));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(r->empty());
    } else {
      expect_error(r, ConnectorError::Kind::Relay, *c.error, c.io_kind);
    }
  }
}

TEST(UdpRelayVmess, WrongResponseAuthAndEndAfterTheHeader) {
  auto seen = std::make_shared<Bytes>();
  ScriptedTcpNode wrong_auth(vmess_script(vmess::VmessSecurity::Aes128Gcm,
                                          [](vmess::test::TestNode& n, std::uint8_t auth) {
                                            // Flipping the low bit guarantees a value different
                                            // from the client's auth byte.
                                            return std::vector<Bytes>{n.response_header(static_cast<std::uint8_t>(auth ^ 0x01)),
                                                                      n.seal_chunk(xudp_reply("x"))};
                                          },
                                          seen),
                             true);
  // A response header with the wrong auth surfaces only as a generic crypto error under Relay.
  expect_error(relay(connector_for(VmessKind{kVmessUuid, "aes-128-gcm", std::nullopt}, wrong_auth.port()), "1.2.3.4",
                     53, as_bytes("q")),
               ConnectorError::Kind::Relay, "relay failed: vmess crypto error", IoErrorKind::Other);

  ScriptedTcpNode header_only(vmess_script(vmess::VmessSecurity::Aes128Gcm,
                                           [](vmess::test::TestNode& n, std::uint8_t) {
                                             // The node sends a valid header with no chunk and
                                             // then closes, so the relay meets end of stream where
                                             // the first chunk should be.
                                             return std::vector<Bytes>{n.response_header()};
                                           },
                                           seen),
                              true);
  expect_error(relay(connector_for(VmessKind{kVmessUuid, "aes-128-gcm", std::nullopt}, header_only.port()), "1.2.3.4",
                     53, as_bytes("q")),
               ConnectorError::Kind::Relay, "relay failed: early eof", IoErrorKind::UnexpectedEof);
}

TEST(UdpRelayVmess, BrokenReplies) {
  struct Case {
    std::string name;
    std::vector<Bytes> pieces;
    bool close_after;
    std::string text;
    IoErrorKind io_kind;
  };
  const std::vector<Case> cases = {
      {"garbage header", {Bytes(64, 0x42)}, true, "relay failed: vmess crypto error", IoErrorKind::Other},
      {"closed at once", {}, true, "relay failed: early eof", IoErrorKind::UnexpectedEof},
      {"closed inside the header", {Bytes(10, 0x42)}, true, "relay failed: early eof", IoErrorKind::UnexpectedEof},
      {"silent", {}, false, "relay failed: timed out waiting for vmess UDP response", IoErrorKind::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTcpNode node(c.pieces, c.close_after);
    expect_error(relay(connector_for(VmessKind{kVmessUuid, "aes-128-gcm", std::nullopt}, node.port()), "127.0.0.1",
                       53, as_bytes("q"), {.reply_limit = kShortLimit}),
                 ConnectorError::Kind::Relay, c.text, c.io_kind);
  }
}

TEST(UdpRelayVmess, SettingsAndEncodingErrors) {
  // Both settings errors come back as Handshake with the parser's own message; a closed port means
  // any attempt to connect would show up as a Connect error instead.
  expect_error(relay(connector_for(VmessKind{"not-a-uuid", "auto", std::nullopt}, closed_port()), "1.1.1.1", 53,
                     as_bytes("q")),
               ConnectorError::Kind::Handshake,
               "handshake failed: " + protocol::vmess::parse_vmess_uuid("not-a-uuid").error().to_string());
  expect_error(relay(connector_for(VmessKind{kVmessUuid, "rc4", std::nullopt}, closed_port()), "1.1.1.1", 53,
                     as_bytes("q")),
               ConnectorError::Kind::Handshake,
               "handshake failed: " + protocol::vmess::VmessSecurity::parse("rc4").error().to_string());
  // Unreachable node.
  auto r = relay(connector_for(VmessKind{kVmessUuid, "auto", std::nullopt}, closed_port()), "1.1.1.1", 53,
                 as_bytes("q"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Connect) << r.error().to_string();
  // A datagram too large for one frame.
  ScriptedTcpNode node(std::vector<Bytes>{}, false);
  // 65536 bytes are one over the XUDP limit; unlike Trojan, VMess reports this as a Relay error
  // with InvalidInput.
  expect_error(relay(connector_for(VmessKind{kVmessUuid, "auto", std::nullopt}, node.port()), "1.1.1.1", 53,
                     Bytes(65536, 1)),
               ConnectorError::Kind::Relay, "relay failed: xudp payload exceeds 65535 bytes",
               IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace quorb::connector
