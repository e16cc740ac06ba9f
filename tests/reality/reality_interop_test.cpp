// The REALITY client against the Node.js stand-in server
// (tests/peers/reality-server.mjs): it opens the session id with its static
// key, serves the keyed-hash certificate and echoes application data.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/key_exchange.h"
#include "net/tcp_stream.h"
#include "support/async_test.h"
#include "support/free_port.h"
#include "support/process.h"
#include "tls/reality_client.h"
#include "tls/reality_stream.h"

namespace quorb::tls {
namespace {
namespace asio = boost::asio;
using quorb::test::run_async;

// Offered as SNI by the client and passed to the peer's --server-names, so the peer accepts the
// name.
constexpr const char* kServerName = "www.example.com";

std::string key_text(ByteView key) { return base64_encode(key, Base64Alphabet::UrlSafe, false); }

class StandIn {
 public:
  // Picks a free port, starts node on reality-server.mjs with a fresh private key and two accepted
  // short ids, and blocks until the peer prints "listening", so no dial races its bind. Extra
  // arguments go after the mode.
  explicit StandIn(const std::string& mode, std::vector<std::string> extra = {}) : process_("reality-server") {
    port_ = quorb::test::free_tcp_port();
    std::vector<std::string> argv{"node",
                                  (quorb::test::peers_dir() / "reality-server.mjs").string(),
                                  "--port",
                                  std::to_string(port_),
                                  // One argument: a base64url key may start with "-".
                                  "--private-key=" + key_text(key_.private_key),
                                  "--short-ids",
                                  "a1b2,0123456789abcdef",
                                  "--server-names",
                                  kServerName,
                                  "--mode",
                                  mode};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_.start(argv);
    process_.wait_output("listening");
  }

  std::uint16_t port() const { return port_; }
  std::string public_key() const { return key_text(key_.public_key); }
  quorb::test::PeerProcess& process() { return process_; }

  // Client options aimed at this peer's public key with the given short id; tests overwrite
  // public_key to make it mismatch.
  RealityClientOptions options(RealityKeyShare share, std::string short_id = "a1b2") const {
    RealityClientOptions o;
    o.server_name = kServerName;
    o.public_key = public_key();
    o.short_id = std::move(short_id);
    o.fingerprint = "chrome";
    o.keyshare = share;
    return o;
  }

 private:
  crypto::X25519KeyPair key_ = crypto::x25519_generate();
  quorb::test::PeerProcess process_;
  std::uint16_t port_ = 0;
};

// Plain TCP to the peer on loopback; a connect error is thrown rather than returned, since every
// caller needs it to succeed.
asio::awaitable<net::ProxyStreamPtr> dial(std::uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error("connect: " + ec.message());
  co_return std::make_unique<net::TcpStream>(std::move(s));
}

// Writes text and reads until as many bytes came back.
asio::awaitable<std::string> echo(net::ProxyStream& s, std::string text) {
  if (!co_await net::write_all(s, as_bytes(text))) co_return "<write failed>";
  if (!co_await s.flush()) co_return "<flush failed>";
  std::string got;
  std::uint8_t buf[4096];
  // A failed or zero-byte read ends the loop early and returns what arrived, so a short echo shows
  // up as a mismatch.
  while (got.size() < text.size()) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return got;
}

// Runs dial and then reality_connect to completion under run_async and returns the handshake
// result; the by-reference capture holds because the result is back before connect returns.
TransportResult<std::unique_ptr<TlsStream>> connect(const StandIn& peer, const RealityClientOptions& o) {
  return run_async([&]() -> asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> {
    co_return co_await reality_connect(co_await dial(peer.port()), o);
  }());
}

std::string echo_through(net::ProxyStream& s, std::string text) {
  return run_async(echo(s, std::move(text)));
}

TEST(RealityInterop, X25519HandshakeAndEcho) {
  StandIn peer("normal");
  auto s = connect(peer, peer.options(RealityKeyShare::X25519));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(echo_through(**s, "hello through REALITY"), "hello through REALITY");
  // The peer logs one line per stage: "a1b2" arrives as eight bytes, zero-padded, and no ALPN was
  // offered.
  EXPECT_NE(peer.process().wait_output("hello sni=").find("groups=001d shares=001d:32"), std::string::npos);
  EXPECT_NE(peer.process().wait_output("auth ok").find("short_id=a1b2000000000000"), std::string::npos);
  EXPECT_NE(peer.process().wait_output("handshake ok").find("group=001d alpn=- cert=reality"), std::string::npos);
}

TEST(RealityInterop, HybridOfferedServerPicksEither) {
  for (const char* mode : {"normal", "pick-hybrid"}) {
    StandIn peer(mode);
    for (auto share : {RealityKeyShare::Auto, RealityKeyShare::X25519MlKem768}) {
      // Both key-share settings offer the hybrid group first; the 16-hex short id fills all eight
      // bytes.
      auto s = connect(peer, peer.options(share, "0123456789abcdef"));
      ASSERT_TRUE(s) << mode << ": " << s.error().to_string();
      EXPECT_EQ(echo_through(**s, "pq"), "pq") << mode;
    }
    std::string hello = peer.process().wait_output("hello sni=");
    EXPECT_NE(hello.find("groups=11ec,001d shares=11ec:1216,001d:32"), std::string::npos) << hello;
    std::string done = peer.process().wait_output("handshake ok");
    // In "normal" mode the peer takes X25519 from the offer, in "pick-hybrid" the hybrid group;
    // either must complete and echo.
    const char* group = std::string_view(mode) == "normal" ? "group=001d" : "group=11ec";
    EXPECT_NE(done.find(group), std::string::npos) << done;
  }
}

TEST(RealityInterop, AlpnAndRecordStream) {
  StandIn peer("normal", {"--alpn", "http/1.1,h2"});
  RealityClientOptions o = peer.options(RealityKeyShare::Auto);
  // The peer offers http/1.1 and h2; the client asks only for h2, so that is what alpn() reports.
  o.alpn = {"h2"};
  auto s = run_async([&]() -> asio::awaitable<TransportResult<std::unique_ptr<RealityRecordStream>>> {
    co_return co_await reality_connect_xtls(co_await dial(peer.port()), o);
  }());
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ((*s)->alpn(), std::vector<std::string>{"h2"});
  EXPECT_EQ((*s)->server_name(), kServerName);
  // 40000 bytes exceed one TLS record's 16384-byte plaintext limit, so the echo crosses record
  // boundaries; the rolling letters make a misordering show.
  std::string big(40000, 'v');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(echo_through(**s, big), big);
  // shutdown must send close_notify, which the peer reports when its relay ends.
  ASSERT_TRUE(run_async([&]() -> asio::awaitable<IoResult<void>> { co_return co_await (*s)->shutdown(); }()));
  EXPECT_NE(peer.process().wait_output("relay end").find("close_notify"), std::string::npos);
}

TEST(RealityInterop, Refusals) {
  struct Case {
    const char* what;
    const char* mode;
    const char* public_key;  // nullptr: the stand-in's own
    const char* short_id;
    const char* error;
    const char* peer_line;
  } cases[] = {
      {"ordinary certificate", "ordinary-cert", nullptr, "a1b2",
       "tls handshake error: invalid peer certificate: bad signature", "auth ok"},
      {"wrong public key", "normal", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "a1b2", "tls handshake error: ",
       "auth fail"},
      {"unknown short id", "normal", nullptr, "a1b3", "tls handshake error: ", "auth fail"},
      {"hello retry", "hello-retry", nullptr, "a1b2",
       "tls handshake error: REALITY ClientHello modifier does not support HelloRetryRequest", "sent hello retry"},
      {"CertificateVerify by another key", "bad-cert-verify", nullptr, "a1b2", "tls handshake error: ", "auth ok"},
  };
  // Each case gets its own peer process, so log lines never mix. Where the text depends on how the
  // peer aborted only the prefix is compared; "did not complete" must never appear, so the real
  // cause is what gets reported, and wait_output confirms the peer reached the expected stage.
  for (const auto& c : cases) {
    StandIn peer(c.mode);
    RealityClientOptions o = peer.options(RealityKeyShare::X25519, c.short_id);
    if (c.public_key) o.public_key = c.public_key;
    auto s = connect(peer, o);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind(), TlsTransportError::Kind::Handshake) << c.what;
    EXPECT_TRUE(s.error().to_string().starts_with(c.error)) << c.what << ": " << s.error().to_string();
    EXPECT_EQ(s.error().to_string().find("did not complete"), std::string::npos) << c.what;
    peer.process().wait_output(c.peer_line);
  }
}

TEST(RealityInterop, RefusedHybridFallsBackToX25519ForAutoOnly) {
  StandIn peer("refuse-hybrid");
  RealityClientOptions o = peer.options(RealityKeyShare::Auto);
  // With the hybrid group refused, Auto fails with the peer's handshake_failure alert and does not
  // retry by itself.
  auto first = connect(peer, o);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "tls handshake error: received fatal alert: handshake_failure");
  peer.process().wait_output("refused hybrid");

  // The caller asks for the fallback explicitly: X25519 only, which the peer accepts.
  auto retry = reality_fallback_options(o);
  ASSERT_TRUE(retry);
  auto second = connect(peer, *retry);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(echo_through(**second, "fallback"), "fallback");

  // A forced hybrid share fails the same way and is given no fallback.
  RealityClientOptions forced = peer.options(RealityKeyShare::X25519MlKem768);
  ASSERT_FALSE(connect(peer, forced));
  EXPECT_FALSE(reality_fallback_options(forced));
}

}  // namespace
}  // namespace quorb::tls
