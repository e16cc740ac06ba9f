// Shadowsocks against real nodes on loopback: shadowsocks-libev ss-server
// (with simple-obfs obfs-server for obfs-http), v2ray's Shadowsocks inbound,
// and the Shadowsocks 2022 stand-in server of tests/peers. Requests are opened
// by hand over a protected TCP connection and reach loopback echo servers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/timeout.h"
#include "crypto/hash.h"
#include "crypto/secure.h"
#include "net/protected_dial.h"
#include "net/tcp_stream.h"
#include "protocol/shadowsocks/stream.h"
#include "protocol/shadowsocks/udp.h"
#include "support/cancelled_write.h"
#include "support/echo_server.h"
#include "support/free_port.h"
#include "support/peers.h"

namespace quorb::protocol::shadowsocks {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The target host written into every TCP request and UDP packet below; only the echo port changes
// between tests.
const net::TargetAddress kLoopback = net::TargetAddress::ipv4({127, 0, 0, 1});

// Runs task on a one-thread context of its own; rethrows what it throws.
void run(asio::awaitable<void> task) {
  asio::io_context ctx;
  std::exception_ptr failure;
  // The handler only stores the exception, so ctx.run() returns normally and the rethrow happens
  // in the test body once the context has drained.
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

// An unknown method name throws with the parser's error text. obfs_http starts as nullopt, so obfs
// is off unless the caller sets it afterwards, as ObfsHttpThroughObfsServer does.
ShadowsocksClientConfig client_config(std::string_view method, std::string password) {
  auto cipher = ShadowsocksCipher::parse(method);
  if (!cipher) throw std::runtime_error(cipher.error());
  return ShadowsocksClientConfig{"interop", ShadowsocksSettings{"node", std::move(password), *cipher}, std::nullopt};
}

// Random content, so the digest check at the end catches reordered or repeated pieces that
// constant data could hide.
Bytes random_body(std::size_t n) {
  Bytes b(n);
  crypto::random_bytes(b);
  return b;
}

// Sends `initial` with the request and then body, half-closes, and checks
// that the echo of both comes back intact.
asio::awaitable<void> tcp_echo(const ShadowsocksClientConfig& config, std::uint16_t node_port, std::uint16_t echo_port,
                               std::size_t body_size = 1 << 20, ByteView initial = {},
                               std::size_t write_size = 16384) {
  // The request is written straight to the TCP stream before ShadowsocksStream takes ownership of
  // it. The stream's own writes therefore carry only the body, sealed with the same state.
  auto socket = co_await net::connect_protected_tcp("127.0.0.1:" + std::to_string(node_port));
  if (!socket) throw std::runtime_error("dial: " + socket.error().to_string());
  auto inner = std::make_unique<net::TcpStream>(std::move(*socket));
  auto state = ShadowsocksTcpState::new_client(config);
  if (!state) throw std::runtime_error(state.error().to_string());
  // The initial bytes travel inside the request itself, so the echo returns them ahead of the
  // body; expected is built in that order below.
  auto request = state->build_request(kLoopback, echo_port, initial);
  if (!request) throw std::runtime_error(request.error().to_string());
  if (auto r = co_await net::write_all(*inner, *request); !r) throw std::runtime_error(r.error().to_string());
  ShadowsocksStream stream(std::move(inner), std::move(*state));

  const Bytes body = random_body(body_size);
  Bytes expected(initial.begin(), initial.end());
  put_bytes(expected, body);
  Bytes received;
  // The writer stays until the reader is done (or fails), then is cancelled.
  auto writer = [&]() -> asio::awaitable<void> {
    // stream.write may take fewer bytes than offered, so rest advances by the returned count. Each
    // call offers at most write_size bytes: with 1 MiB and 16384 that is 64 offers, if each one is
    // taken whole.
    for (ByteView rest = body; !rest.empty();) {
      auto n = co_await stream.write(rest.first(std::min(rest.size(), write_size)));
      if (!n) {
        ADD_FAILURE() << "write: " << n.error().to_string();
        break;
      }
      rest = rest.subspan(*n);
    }
    // The 120 s sleep is longer than the 60 s limit, so a writer that has finished can never be
    // the side that ends the race.
    co_await sleep_for(120s);
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::uint8_t buf[16384];
    // A 0-byte read means the node closed early. The loop then stops with received short, and the
    // size check below reports it.
    while (received.size() < expected.size()) {
      auto n = co_await stream.read(buf);
      if (!n) {
        ADD_FAILURE() << "read: " << n.error().to_string();
        co_return;
      }
      if (*n == 0) break;
      received.insert(received.end(), buf, buf + *n);
    }
  };
  // The || operator completes when either coroutine does and cancels the other, so the exchange
  // ends as soon as the reader has everything.
  auto exchange = [&]() -> asio::awaitable<void> { co_await (reader() || writer()); };
  // finished is false when the 60 s limit runs out before the reader returns.
  const bool finished = co_await with_timeout(exchange(), 60s);
  EXPECT_TRUE(finished) << "timed out with " << received.size() << " bytes back";
  // Only now: shadowsocks-libev drops the echo still in flight when the client half-closes.
  if (auto r = co_await stream.shutdown(); !r) throw std::runtime_error(r.error().to_string());
  EXPECT_EQ(received.size(), expected.size());
  // Comparing SHA-256 digests means a mismatch fails one boolean check instead of printing the
  // buffers, which can be 1 MiB.
  EXPECT_TRUE(crypto::hash(crypto::HashAlg::Sha256, received) == crypto::hash(crypto::HashAlg::Sha256, expected));
}

// One datagram through the node to the UDP echo and its reply. Loopback may
// drop the first datagram while the node sets up its relay: resent a few times.
asio::awaitable<void> udp_echo(const ShadowsocksClientConfig& config, std::uint16_t node_port, std::uint16_t echo_port,
                               std::size_t size = 1200) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free local port; the node's replies come back to it.
  auto socket = net::bind_protected_udp(ex, "127.0.0.1:0");
  if (!socket) throw std::runtime_error(socket.error().to_string());
  const asio::ip::udp::endpoint node(asio::ip::make_address("127.0.0.1"), node_port);
  const Bytes payload = random_body(size);
  // Five attempts, each waiting 2 s for a reply, so an unanswered exchange fails after about 10 s.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // The packet is rebuilt on each attempt rather than resent byte for byte.
    auto packet = shadowsocks_encrypt_udp_packet(config, kLoopback, echo_port, payload);
    if (!packet) throw std::runtime_error(packet.error().to_string());
    co_await socket->async_send_to(asio::buffer(*packet), node, asio::use_awaitable);
    Bytes reply(65536);
    asio::ip::udp::endpoint from;
    auto n = co_await with_timeout(
        socket->async_receive_from(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable)), 2s);
    // A timeout (n empty) or a receive error (the error_code in the first tuple element) moves on
    // to the next attempt instead of failing.
    if (!n || std::get<0>(*n)) continue;
    reply.resize(std::get<1>(*n));
    // The reply has to come from the node's own endpoint, not straight from the echo server.
    EXPECT_EQ(from, node);
    // The decoded address and port name the echo server, the source the node relayed the reply
    // from.
    auto decoded = decode_shadowsocks_udp_reply(config, reply);
    if (!decoded) throw std::runtime_error(decoded.error().to_string());
    EXPECT_EQ(decoded->address, kLoopback);
    EXPECT_EQ(decoded->port, echo_port);
    EXPECT_EQ(decoded->payload, payload);
    co_return;
  }
  // Reached only when all five attempts timed out or failed to receive.
  ADD_FAILURE() << "no UDP reply through the node";
}

class ShadowsocksLibevInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(ShadowsocksLibevInterop, TcpAndUdpThroughSsServer) {
  // udp = true gives udp_echo a relay to go through; an empty obfs runs the server without
  // obfs-server.
  test::SsServer server({.method = GetParam(), .password = "interop-secret", .udp = true, .obfs = ""});
  test::TcpEchoServer tcp_echo_server;
  test::UdpEchoServer udp_echo_server;
  const auto config = client_config(GetParam(), "interop-secret");
  run(tcp_echo(config, server.port(), tcp_echo_server.port(), 1 << 20, as_bytes("first bytes")));
  // A 100 KiB single write.
  run(tcp_echo(config, server.port(), tcp_echo_server.port(), 100 * 1024, {}, 100 * 1024));
  // The UDP echo runs on the same port number as the TCP node.
  run(udp_echo(config, server.port(), udp_echo_server.port()));
}

// The name generator strips the dashes, since gtest only accepts letters, digits and underscores
// in parameter names: "aes-128-gcm" becomes "aes128gcm".
INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksLibevInterop,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// The obfs server runs without UDP, so only the TCP echo is checked.
TEST(ShadowsocksLibevInterop, ObfsHttpThroughObfsServer) {
  test::SsServer server({.method = "aes-256-gcm", .password = "interop-secret", .udp = false, .obfs = "http"});
  test::TcpEchoServer echo;
  auto config = client_config("aes-256-gcm", "interop-secret");
  // obfs_http is set only after client_config, which leaves it empty. Http mode sends the host and
  // path options given on the next lines.
  config.obfs_http = ObfsHttpConfig{};
  config.obfs_http->mode = ObfsMode{ObfsModeKind::Http, {}};
  config.obfs_http->options = {{"host", "origin.test"}, {"path", "ws"}};
  run(tcp_echo(config, server.port(), echo.port(), 1 << 20, as_bytes("hello through obfs")));
}

class ShadowsocksV2rayInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(ShadowsocksV2rayInterop, TcpAndUdpThroughV2ray) {
  test::V2rayServer server({.protocol = test::V2rayProtocol::shadowsocks,
                            .transport = test::V2rayTransport::tcp,
                            .password = "interop-secret",
                            .method = GetParam()});
  test::TcpEchoServer tcp_echo_server;
  test::UdpEchoServer udp_echo_server;
  // The same method text is passed both to the v2ray inbound and to ShadowsocksCipher::parse. This
  // list uses "chacha20-poly1305", where the libev list uses "chacha20-ietf-poly1305".
  const auto config = client_config(GetParam(), "interop-secret");
  // Default arguments: a 1 MiB body, no initial bytes, and writes of 16384 bytes.
  run(tcp_echo(config, server.port(), tcp_echo_server.port()));
  run(udp_echo(config, server.port(), udp_echo_server.port()));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksV2rayInterop, ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-poly1305"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// The Shadowsocks 2022 stand-in server (tests/peers/ss2022-independent-server.mjs).
class Ss2022Server {
 public:
  // Starts the server script under node, with the method, a port from free_tcp_port, one --user
  // per user key and one --identity per identity key, in the given order. It then blocks until the
  // process prints "listening on", so no test connects before the port is open.
  Ss2022Server(std::string method, std::vector<std::string> users, std::vector<std::string> identities = {}) {
    process_ = std::make_unique<test::PeerProcess>("ss2022-server");
    port_ = test::free_tcp_port();
    std::vector<std::string> argv{"node", (test::peers_dir() / "ss2022-independent-server.mjs").string(), "--method", method,
                                  "--port", std::to_string(port_)};
    for (auto& u : users) argv.insert(argv.end(), {"--user", u});
    for (auto& i : identities) argv.insert(argv.end(), {"--identity", i});
    process_->start(argv);
    process_->wait_output("listening on");
  }
  std::uint16_t port() const { return port_; }
  test::PeerProcess& process() { return *process_; }

 private:
  std::uint16_t port_ = 0;
  // The process handle lives exactly as long as the server object; process() hands out a reference
  // into it.
  std::unique_ptr<test::PeerProcess> process_;
};

// n random bytes in base64, the text form the 2022 methods take as a user key, an identity key or
// a client password. Callers pass the cipher's key_len, for example 16 for
// 2022-blake3-aes-128-gcm.
std::string key_text(std::size_t n) {
  Bytes key(n);
  crypto::random_bytes(key);
  return base64_encode(key);
}

class Shadowsocks2022Interop : public ::testing::TestWithParam<const char*> {};

TEST_P(Shadowsocks2022Interop, TcpAndUdp) {
  const std::string method = GetParam();
  // value() throws when the method does not parse, which stops the test before a server starts.
  const std::size_t key_len = ShadowsocksCipher::parse(method).value().key_len();
  // One key serves both as the server's only user and as the client's password.
  const std::string user = key_text(key_len);
  Ss2022Server server(method, {user});
  test::TcpEchoServer tcp_echo_server;
  test::UdpEchoServer udp_echo_server;
  const auto config = client_config(method, user);
  // Without initial payload the request carries padding; with one, the payload.
  run(tcp_echo(config, server.port(), tcp_echo_server.port()));
  // 100 KiB with an initial payload, after the 1 MiB run without one, so both request forms are
  // exercised.
  run(tcp_echo(config, server.port(), tcp_echo_server.port(), 100 * 1024, as_bytes("initial payload")));
  run(udp_echo(config, server.port(), udp_echo_server.port()));
  // The server logs "refused" when it rejects a request (WrongKeyIsRefused waits for it), so the
  // absence of the word shows none of the three exchanges was rejected.
  EXPECT_EQ(server.process().log_tail(100).find("refused"), std::string::npos) << server.process().log_tail(100);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Shadowsocks2022Interop,
                         ::testing::Values("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha20-poly1305"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

TEST(Shadowsocks2022Interop, IdentityHeaders) {
  // Only the two AES methods are run through identity headers here.
  for (const char* method : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    const std::size_t key_len = ShadowsocksCipher::parse(method).value().key_len();
    const std::string id0 = key_text(key_len), id1 = key_text(key_len);
    const std::string user = key_text(key_len), other_user = key_text(key_len);
    // The client's key is listed second among the server's users, so a match against the first
    // user alone is not enough.
    Ss2022Server server(method, {other_user, user}, {id0, id1});
    test::TcpEchoServer tcp_echo_server;
    test::UdpEchoServer udp_echo_server;
    // The client password chains the identity keys in order and then the user key, separated by
    // ':'.
    const auto config = client_config(method, id0 + ":" + id1 + ":" + user);
    run(tcp_echo(config, server.port(), tcp_echo_server.port(), 64 * 1024, as_bytes("eih")));
    run(udp_echo(config, server.port(), udp_echo_server.port()));
    EXPECT_EQ(server.process().log_tail(100).find("refused"), std::string::npos) << server.process().log_tail(100);
  }
}

TEST(Shadowsocks2022Interop, WrongKeyIsRefused) {
  const std::string method = "2022-blake3-aes-128-gcm";
  // The client below uses a freshly drawn 16-byte key that the server does not know.
  Ss2022Server server(method, {key_text(16)});
  test::TcpEchoServer echo;
  const auto config = client_config(method, key_text(16));
  run([&]() -> asio::awaitable<void> {
    auto socket = co_await net::connect_protected_tcp("127.0.0.1:" + std::to_string(server.port()));
    auto inner = std::make_unique<net::TcpStream>(std::move(socket.value()));
    auto state = ShadowsocksTcpState::new_client(config).value();
    // The request carries the one-byte initial payload "x", so the node has a payload to
    // authenticate with the wrong key.
    EXPECT_TRUE(co_await net::write_all(*inner, state.build_request(kLoopback, echo.port(), as_bytes("x")).value()));
    ShadowsocksStream stream(std::move(inner), std::move(state));
    // Half-closing right after the request leaves the node's answer as the only thing to wait for.
    EXPECT_TRUE(co_await stream.shutdown());
    std::uint8_t buf[16];
    // Within 10 s, the read must end either with an error or with a 0-byte end. A timeout, which
    // leaves n empty, fails the check below.
    auto n = co_await with_timeout(stream.read(buf), 10s);
    // The node closes without an answer.
    EXPECT_TRUE(n.has_value() && (!*n || **n == 0));
  }());
  // wait_output blocks until the server prints "tcp refused" and returns the output that contains
  // it.
  EXPECT_NE(server.process().wait_output("tcp refused").find("tcp refused"), std::string::npos);
}

// A write held back part-way below the stream and cancelled, then repeated
// (a write of other bytes refused first) or flushed: the node's echo holds
// each write once, whole. (shadowsocks-libev drops the echo in flight after a
// half-close: the unit tests cover a shutdown.)
asio::awaitable<void> cancelled_write_echo(const ShadowsocksClientConfig& config, std::uint16_t node_port,
                                           std::uint16_t echo_port, test::AfterCancel then) {
  auto socket = co_await net::connect_protected_tcp("127.0.0.1:" + std::to_string(node_port));
  if (!socket) throw std::runtime_error("dial: " + socket.error().to_string());
  auto state = ShadowsocksTcpState::new_client(config).value();
  // GateStream sits between the Shadowsocks stream and TCP so the helper can hold writes back
  // part-way. gate_view keeps a raw pointer to it because ownership passes into stream; the
  // pointer stays valid for as long as stream lives.
  auto gate = std::make_unique<test::GateStream>(std::make_unique<net::TcpStream>(std::move(*socket)));
  test::GateStream* gate_view = gate.get();
  // The request goes out through the gate before the stream exists, so any holding back applies
  // only to the body writes.
  EXPECT_TRUE(co_await net::write_all(*gate, state.build_request(kLoopback, echo_port, {}).value()));
  ShadowsocksStream stream(std::move(gate), std::move(state));
  // The helper writes a 3000-byte and a 5000-byte body around the cancel, finishes by repeating or
  // flushing as then says, and returns the bytes the echo should hold.
  const Bytes expected = co_await test::write_through_a_cancel(stream, *gate_view, random_body(3000),
                                                                random_body(5000), then);
  Bytes got(expected.size());
  // Exactly expected.size() bytes are read, with a 10 s limit; a write that was not finished
  // leaves the read waiting until the limit runs out.
  auto read = co_await with_timeout(net::read_exact(stream, got), 10s);
  EXPECT_TRUE(read && *read) << to_string(then);
  EXPECT_TRUE(got == expected) << to_string(then);
  EXPECT_TRUE(co_await stream.shutdown());
}

// Both the Repeat and the Flush paths run against the libev node (classic AEAD) and against the
// 2022 node. The 32-byte key matches the key length of 2022-blake3-aes-256-gcm.
TEST(ShadowsocksInterop, CancelledWriteIsFinishedOnce) {
  test::SsServer libev({.method = "aes-128-gcm", .password = "interop-secret", .udp = false, .obfs = ""});
  const std::string key = key_text(32);
  Ss2022Server ss2022("2022-blake3-aes-256-gcm", {key});
  test::TcpEchoServer echo;
  for (auto then : {test::AfterCancel::Repeat, test::AfterCancel::Flush}) {
    run(cancelled_write_echo(client_config("aes-128-gcm", "interop-secret"), libev.port(), echo.port(), then));
    run(cancelled_write_echo(client_config("2022-blake3-aes-256-gcm", key), ss2022.port(), echo.port(), then));
  }
}

}  // namespace
}  // namespace quorb::protocol::shadowsocks
