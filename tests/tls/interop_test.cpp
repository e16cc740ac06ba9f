// The TLS client against real TLS 1.3 servers on loopback: openssl s_server,
// Node.js tls, a scripted TLS 1.3 server (broken handshakes, KeyUpdate,
// client certificate requests, X25519MLKEM768 through noble's ML-KEM), v2ray
// and trojan-gfw.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/timeout.h"

#include "crypto/hash.h"
#include "net/socket_protector.h"
#include "net/tcp_stream.h"
#include "support/async_test.h"
#include "support/cancelled_write.h"
#include "support/counting_stream.h"
#include "support/dial_targets.h"
#include "support/echo_server.h"
#include "support/peers.h"
#include "tls_test_util.h"

namespace quorb::tls::test {
namespace {

using quorb::test::run_async;
namespace asio = boost::asio;

// Fixture whose pki_ and leaf supply the test CA and the server certificates.
class TlsInterop : public PkiTest {};

// ------------------------------------------------------------- openssl s_server

struct SuiteCase {
  const char* openssl_name;
  std::uint16_t code;
};
// Each suite under the name openssl's -ciphersuites takes and the code cipher_suite() reports for
// it.
constexpr SuiteCase kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
};

// Parameters: an index into kSuites and the kind of server key.
class SuiteAndKey : public TlsInterop, public ::testing::WithParamInterface<std::tuple<int, KeyKind>> {};

TEST_P(SuiteAndKey, HandshakeAndEcho) {
  auto [suite_index, kind] = GetParam();
  const SuiteCase& suite = kSuites[suite_index];
  // The server is limited to one suite, so the negotiated suite is known in advance.
  OpensslServer server(leaf(kind), {"-ciphersuites", suite.openssl_name});
  // Both client profiles run against the same server, each on its own connection.
  for (const char* profile : {"chrome", "none"}) {
    auto stream = connect_ok(server.port(), client_with_ca(pki_->ca_cert(), {}, profile));
    ASSERT_TRUE(stream) << profile;
    EXPECT_EQ(stream->connection().cipher_suite(), suite.code);
    EXPECT_EQ(stream->connection().key_exchange_group(), 0x001D);  // s_server has no ML-KEM
    // More than one record each way (s_server reverses line by line).
    std::string text, reversed;
    // Eight lines of 3000 copies of one letter plus xyz: 8 × 3004 = 24,032 bytes with newlines,
    // more than one 16 KiB record. The xyz tail makes each reversed line differ from the original.
    for (char c = 'a'; c < 'a' + 8; ++c) {
      std::string line(3000, c);
      line.append("xyz");
      text += line + "\n";
      std::reverse(line.begin(), line.end());
      reversed += line + "\n";
    }
    // The last argument is the byte count awaited, the length of the expected reply.
    auto got = run_async(exchange(*stream, text, text.size()));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == reversed) << "echo differs; " << got->size() << " bytes";
    EXPECT_TRUE(run_async(stream->shutdown()));
  }
}

// Three suites by four key kinds give 12 cases, each named by the openssl suite name, an
// underscore and key_kind_name of the key.
INSTANTIATE_TEST_SUITE_P(Matrix, SuiteAndKey,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::Values(KeyKind::Rsa, KeyKind::EcdsaP256, KeyKind::EcdsaP384,
                                                              KeyKind::Ed25519)),
                         [](const auto& info) {
                           return std::string(kSuites[std::get<0>(info.param)].openssl_name) + "_" +
                                  key_kind_name(std::get<1>(info.param));
                         });

TEST_F(TlsInterop, CancelledWriteCompletesWhenRepeated) {
  OpensslServer server(leaf(KeyKind::EcdsaP256));
  auto stream = connect_ok(server.port(), client_with_ca(pki_->ca_cert()));
  ASSERT_TRUE(stream);
  // s_server stops reading while its echo is not read, so writes stall.
  std::string text, reversed;
  // 8000 lines of an 8-digit number and 3991 letters, 4000 bytes each with the newline: 32,000,000
  // bytes in all, so writes stall while the echo goes unread.
  for (int i = 0; i < 8000; ++i) {
    std::string line = fmt::format("{:08d}", i);
    line.append(3991, static_cast<char>('a' + i % 26));
    text += line + "\n";
    std::reverse(line.begin(), line.end());
    reversed += line + "\n";
  }
  ByteView all = as_bytes(text);
  std::size_t off = 0;
  bool cancelled = false;
  // Writes with a 300 ms limit until one times out; an empty r means with_timeout cancelled the
  // write, and off counts only bytes that writes reported.
  while (off < all.size() && !cancelled) {
    auto r = run_async(with_timeout(stream->write(all.subspan(off)), std::chrono::milliseconds(300)));
    if (!r) {
      cancelled = true;
    } else {
      ASSERT_TRUE(*r) << r->error().to_string();
      // A write may take part of what remains; off moves past what it took.
      off += **r;
    }
  }
  ASSERT_TRUE(cancelled) << "the peer never pushed back";

  // Repeating the cancelled write completes it; the echo must be whole.
  using namespace boost::asio::experimental::awaitable_operators;
  // Resumes from off, so bytes already reported are not written twice.
  auto writer = [&]() -> boost::asio::awaitable<IoResult<void>> {
    while (off < all.size()) {
      auto n = co_await stream->write(all.subspan(off));
      if (!n) co_return std::unexpected(n.error());
      off += *n;
    }
    co_return IoResult<void>{};
  };
  auto reader = [&]() -> boost::asio::awaitable<IoResult<std::string>> {
    std::string got;
    std::vector<std::uint8_t> buf(1 << 16);
    // Reads until the whole text came back or the stream ends.
    while (got.size() < text.size()) {
      auto n = co_await stream->read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    co_return got;
  };
  // Writer and reader run together, since the server reads no more until its echo is read; both
  // must finish.
  auto [wrote, echoed] = run_async(writer() && reader());
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  // A lost or doubled byte from the cancelled write shows up as a mismatch here.
  EXPECT_TRUE(*echoed == reversed) << echoed->size() << " bytes echoed of " << reversed.size();
}

// A write held back part-way below the TLS stream and cancelled, then
// repeated (other bytes refused first), flushed or shut down: Node.js echoes
// each write once.
TEST_F(TlsInterop, CancelledWriteIsFinishedOnce) {
  const auto& cert = leaf(KeyKind::EcdsaP256);
  NodePeer server("tls-node-server.mjs", {cert.cert.string(), cert.key.string(), "-"});
  // a cycles letters and b cycles digits, so a duplicated or dropped piece of either is visible in
  // the echo.
  Bytes a(3000), b(5000);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>('a' + i % 26);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('0' + i % 10);
  auto client = client_with_ca(pki_->ca_cert());
  using quorb::test::AfterCancel;
  // Each way of following up a cancelled write gets its own connection.
  for (auto then : {AfterCancel::Repeat, AfterCancel::Flush, AfterCancel::Shutdown}) {
    std::string expected;
    auto echoed = run_async([&]() -> asio::awaitable<std::string> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return "connect: " + ec.message();
      // The gate sits below TLS; gate_view keeps a plain pointer because the TLS stream owns the
      // gate after tls_connect, and it stays valid while tls lives.
      auto gate = std::make_unique<quorb::test::GateStream>(std::make_unique<net::TcpStream>(std::move(s)));
      quorb::test::GateStream* gate_view = gate.get();
      auto tls = co_await tls_connect(std::move(gate), client, "localhost");
      if (!tls) co_return tls.error().to_string();
      // sent is what the helper reports the server should receive, so it becomes the expected
      // echo.
      const Bytes sent = co_await quorb::test::write_through_a_cancel(**tls, *gate_view, a, b, then);
      expected.assign(as_chars(sent));
      // The greeting line, then the echo.
      auto read_echo = [&]() -> asio::awaitable<std::string> {
        std::string got;
        std::uint8_t buf[4096];
        // Reads until a newline has arrived and at least expected.size() bytes follow the first
        // one.
        while (got.find('\n') == std::string::npos || got.size() - got.find('\n') - 1 < expected.size()) {
          auto n = co_await (*tls)->read(buf);
          if (!n) co_return n.error().to_string();
          if (*n == 0) break;
          got.append(reinterpret_cast<char*>(buf), *n);
        }
        co_return got.substr(got.find('\n') + 1);
      };
      // A missing echo ends after 10 s as an error string instead of a hang.
      auto got = co_await with_timeout(read_echo(), std::chrono::seconds(10));
      co_return got ? std::move(*got) : std::string("no echo in time");
    }());
    EXPECT_TRUE(echoed == expected) << to_string(then) << ": " << echoed.substr(0, 200);
  }
}

TEST_F(TlsInterop, HelloRetryRequestForAnotherGroup) {
  // The server allows only P-256 or P-384; retried() shows the client had to answer a
  // HelloRetryRequest, and the group used is the one named by code.
  for (auto [group, code] : {std::pair{"P-256", 0x0017}, std::pair{"P-384", 0x0018}}) {
    OpensslServer server(leaf(KeyKind::EcdsaP256), {"-groups", group});
    for (const char* profile : {"chrome", "none"}) {
      auto stream = connect_ok(server.port(), client_with_ca(pki_->ca_cert(), {"h2"}, profile));
      ASSERT_TRUE(stream) << group << " " << profile;
      EXPECT_TRUE(stream->connection().retried());
      EXPECT_EQ(stream->connection().key_exchange_group(), code);
      // 6 bytes, the length of the reversed line.
      auto got = run_async(exchange(*stream, "retry\n", 6));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "yrter\n");
    }
  }
}

TEST_F(TlsInterop, AlpnNegotiation) {
  OpensslServer both(leaf(KeyKind::EcdsaP256), {"-alpn", "h2,http/1.1"});
  OpensslServer none(leaf(KeyKind::EcdsaP256));
  // Both offered gives h2; only http/1.1 gives that; no offer gives none; a server without ALPN
  // gives none even when the client offers.
  struct Case {
    std::uint16_t port;
    std::vector<std::string> offer;
    std::vector<std::string> expect;
  } cases[] = {
      {both.port(), {"h2", "http/1.1"}, {"h2"}},
      {both.port(), {"http/1.1"}, {"http/1.1"}},
      {both.port(), {}, {}},
      {none.port(), {"h2", "http/1.1"}, {}},
  };
  for (const auto& c : cases) {
    auto stream = connect_ok(c.port, client_with_ca(pki_->ca_cert(), c.offer));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->alpn(), c.expect);
  }
}

TEST_F(TlsInterop, CertificateRefusals) {
  auto client = client_with_ca(pki_->ca_cert());
  OpensslServer good(leaf(KeyKind::EcdsaP256));
  // The name is checked for host names and IP literals alike.
  EXPECT_EQ(connect_error(good.port(), client, "wrong.test"),
            "tls handshake error: invalid peer certificate: certificate not valid for name: wrong.test");
  EXPECT_EQ(connect_error(good.port(), client, "127.0.0.2"),
            "tls handshake error: invalid peer certificate: certificate not valid for name: 127.0.0.2");

  TestPki other;
  // A client trusting only another test CA cannot chain the server certificate.
  EXPECT_EQ(connect_error(good.port(), client_with_ca(other.ca_cert())),
            "tls handshake error: invalid peer certificate: unknown issuer");
  // The built-in anchors know nothing of the test CA.
  auto builtin = build_tls_client_config({});
  ASSERT_TRUE(builtin);
  EXPECT_EQ(connect_error(good.port(), *builtin), "tls handshake error: invalid peer certificate: unknown issuer");

  OpensslServer expired(pki_->leaf(KeyKind::EcdsaP256, "expired", -1));
  EXPECT_EQ(connect_error(expired.port(), client), "tls handshake error: invalid peer certificate: certificate expired");

  // An insecure client takes any certificate.
  TlsClientOptions insecure;
  insecure.allow_insecure = true;
  // With allow_insecure the config builds even from a CA path that does not exist.
  auto any = build_tls_client_config_with_ca(insecure, "/nonexistent/ca.pem");
  ASSERT_TRUE(any);
  // The expired certificate and the wrong name are both accepted.
  EXPECT_TRUE(connect_ok(expired.port(), *any, "wrong.test"));
}

// Counts the sockets shown to it and rejects them all.
struct RejectingProtector : net::SocketProtector {
  // Counts each call and refuses every socket.
  bool protect(int) override {
    ++calls;
    return false;
  }
  std::atomic<int> calls{0};
};

// Dials two.test through the given resolver under a time limit; the optional is empty when the
// limit ran out first.
asio::awaitable<std::optional<TransportResult<std::unique_ptr<TlsStream>>>> dial_within(
    std::uint16_t port, TlsClient client, net::HostResolver resolver, std::chrono::milliseconds limit) {
  auto r = co_await with_timeout(tls_dial("two.test", port, client, resolver), limit);
  co_return r;
}

TEST_F(TlsInterop, DialResolvesRacesTheAddressesAndEndsWithItsCaller) {
  OpensslServer server(leaf(KeyKind::EcdsaP256));
  TlsClientOptions o;
  o.server_name = "origin.test";
  // A client built with server_name origin.test, dialing by address and by localhost below.
  auto client = build_tls_client_config_with_ca(o, pki_->ca_cert().string());
  ASSERT_TRUE(client);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto stream = run_async(tls_dial(host, server.port(), *client));
    ASSERT_TRUE(stream) << host << ": " << stream.error().to_string();
    auto got = run_async(exchange(**stream, "dial\n", 5));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "laid\n");
  }
  // The .invalid name never resolves, so the dial fails with an Io error.
  auto bad = run_async(tls_dial("no-such-host.invalid", server.port(), *client));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TlsTransportError::Kind::Io);

  auto protector = std::make_shared<RejectingProtector>();
  // A protector refusing every socket; the dials below must not call it.
  net::set_socket_protector(protector);
  // Listeners whose addresses never complete a connection.
  quorb::test::HangingListener blackhole("127.0.0.1"), blackhole2("127.0.0.1");
  const asio::ip::tcp::endpoint ok(asio::ip::make_address("127.0.0.1"), server.port());

  // The first address drops SYNs; the second starts a moment later and wins.
  const auto begin = std::chrono::steady_clock::now();
  // The resolver returns the blackholed address before the working one; the 20 s limit only
  // catches a dial that waits on the first.
  auto dialed = run_async(dial_within(server.port(), *client, quorb::test::fixed_resolver({blackhole.endpoint(), ok}),
                                      std::chrono::seconds(20)));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(dialed) << "the dial waited on the blackholed address";
  ASSERT_TRUE(*dialed) << dialed->error().to_string();
  // Well under the limit: the race did not wait for the first address to time out.
  EXPECT_LT(took, std::chrono::seconds(5));
  auto got = run_async(exchange(***dialed, "dial\n", 5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "laid\n");
  EXPECT_EQ(protector->calls, 0) << "the TLS dial showed a socket to the protector";

  // Only blackholed addresses: the dial ends when its caller gives up.
  const auto again = std::chrono::steady_clock::now();
  auto stuck = run_async(dial_within(server.port(), *client,
                                     quorb::test::fixed_resolver({blackhole.endpoint(), blackhole2.endpoint()}),
                                     std::chrono::milliseconds(500)));
  // Empty: the caller's timeout cut the dial off.
  EXPECT_FALSE(stuck);
  // The dial stopped promptly instead of lingering past the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5));
  // Clears the global protector so later tests dial without it.
  net::set_socket_protector(nullptr);
}

// ------------------------------------------------------------- Node.js tls

nlohmann::json read_report(TlsStream& s) { return nlohmann::json::parse(read_line(s)); }

// The Node server's first line is a JSON report of what it saw; SNI is absent for IP literals and
// when disabled.
TEST_F(TlsInterop, NodeServerSeesSniAndAlpn) {
  const auto& cert = leaf(KeyKind::EcdsaP384);
  NodePeer server("tls-node-server.mjs", {cert.cert, cert.key, "h2,http/1.1"});
  struct Case {
    std::string name;
    bool disable_sni;
    nlohmann::json servername;
  } cases[] = {
      {"localhost", false, "localhost"},
      {"localhost", true, nullptr},
      {"127.0.0.1", false, nullptr},
      {"::1", false, nullptr},
  };
  for (const auto& c : cases) {
    TlsClientOptions o;
    o.alpn = {"h2"};
    o.disable_sni = c.disable_sni;
    auto client = build_tls_client_config_with_ca(o, pki_->ca_cert().string());
    ASSERT_TRUE(client);
    auto stream = connect_ok(server.port(), *client, c.name);
    ASSERT_TRUE(stream) << c.name;
    auto report = read_report(*stream);
    EXPECT_EQ(report["servername"], c.servername) << c.name;
    // Every case reports h2 and TLS 1.3.
    EXPECT_EQ(report["alpn"], "h2");
    EXPECT_EQ(report["protocol"], "TLSv1.3");
    auto got = run_async(exchange(*stream, "ping", 4));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "ping");
  }
}

using quorb::test::CountingStream;

// Records of 2 KiB read in one large read or byte by byte give the same
// bytes; a large read of the TCP stream takes many records at once (at most
// one read per 16 KiB of wire bytes, plus the handshake's few), and a
// try_read while data flows returns the plaintext of several records.
TEST_F(TlsInterop, LargeAndOneByteLowerReads) {
  const auto& cert = leaf(KeyKind::EcdsaP256);
  struct Case {
    std::size_t max_read;
    std::size_t kib;
  } cases[] = {{std::size_t{1} << 20, 1024}, {1, 64}};
  for (const auto& c : cases) {
    NodePeer server("tls-node-server.mjs", {cert.cert, cert.key, "-", fmt::format("send-kib={}", c.kib)});
    // Set inside the coroutine; it points into the stream the TLS stream owns.
    CountingStream* counter = nullptr;
    auto stream = run_async([&]() -> asio::awaitable<TransportResult<std::unique_ptr<TlsStream>>> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail(TlsTransportError::io(ec.message()));
      auto counting = std::make_unique<CountingStream>(std::make_unique<net::TcpStream>(std::move(s)), c.max_read);
      counter = counting.get();
      co_return co_await tls_connect(std::move(counting), client_with_ca(pki_->ca_cert()), "localhost");
    }());
    ASSERT_TRUE(stream) << stream.error().to_string();
    read_report(**stream);
    constexpr std::size_t kReadBuf = 32 * 1024;
    Bytes got;
    std::size_t largest_try_read = 0;
    // The first pass reads up to half the data with read, the second reads the rest with try_read;
    // for 1024 KiB the first pass stops at 512 KiB.
    for (bool by_readiness : {false, true}) {  // half by read, half by readiness
      while (got.size() < c.kib * 1024 / (by_readiness ? 1 : 2)) {
        std::uint8_t buf[kReadBuf];
        IoResult<std::size_t> n;
        if (by_readiness) {
          n = (*stream)->try_read(buf);
          // No whole record yet: wait for readiness and try again.
          if (net::would_block(n)) {
            ASSERT_TRUE(run_async((*stream)->wait_readable()));
            continue;
          }
        } else {
          n = run_async((*stream)->read(buf));
        }
        ASSERT_TRUE(n) << n.error().to_string();
        if (*n == 0) break;
        if (by_readiness) largest_try_read = std::max(largest_try_read, *n);
        got.insert(got.end(), buf, buf + *n);
      }
    }
    Bytes want(c.kib * 1024);
    // The server's bytes follow i × 31 + 7 truncated to a byte: 7, 38, 69, and so on.
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 31 + 7);
    EXPECT_EQ(got, want) << "reads of at most " << c.max_read;
    // Skipped for one-byte lower reads, which need a call per wire byte.
    if (c.max_read > 1) {
      // At most one lower read per 16384 wire bytes plus 8; a little over 1 MiB of wire bytes
      // allows about 64 + 8 calls.
      EXPECT_LE(counter->calls, counter->bytes / 16384 + 8) << counter->bytes << " wire bytes";
      // Some try_read filled the whole 32 KiB buffer, the plaintext of many 2 KiB records at once.
      EXPECT_EQ(largest_try_read, kReadBuf);
    }
  }
}

// The server asks for a client certificate; the client answers with an empty one and the
// connection still works.
TEST_F(TlsInterop, NodeServerRequestingACertificateGetsAnEmptyOne) {
  const auto& cert = leaf(KeyKind::Rsa);
  NodePeer server("tls-node-server.mjs", {cert.cert, cert.key, "-", "request-cert"});
  auto stream = connect_ok(server.port(), client_with_ca(pki_->ca_cert()));
  ASSERT_TRUE(stream);
  auto report = read_report(*stream);
  EXPECT_EQ(report["protocol"], "TLSv1.3");
  auto got = run_async(exchange(*stream, "x", 1));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "x");
}

// ------------------------------------------------------------- scripted server

class Scripted : public TlsInterop {
 protected:
  // Each scripted server runs one named mode with the Ed25519 leaf.
  std::unique_ptr<NodePeer> start(const std::string& mode) {
    const auto& cert = leaf(KeyKind::Ed25519);
    return std::make_unique<NodePeer>("tls-scripted-server.mjs", std::vector<std::string>{mode, cert.cert, cert.key});
  }
};

TEST_F(Scripted, BrokenHandshakesAreRefusedWithTheirAlerts) {
  struct Case {
    const char* mode;
    bool insecure;
    const char* error;
    // The line the scripted server prints for the alert it got from the client.
    const char* server_sees;
  } cases[] = {
      {"bad-cv", false, "tls handshake error: peer misbehaved: invalid CertificateVerify signature", "alert 51"},
      {"bad-cv", true, "tls handshake error: peer misbehaved: invalid CertificateVerify signature", "alert 51"},
      {"bad-finished", false, "tls handshake error: peer misbehaved: server Finished did not verify", "alert 51"},
      {"unsolicited", false, "tls handshake error: peer misbehaved: server sent an unsolicited extension", "alert 110"},
      {"downgrade", false, "tls handshake error: peer misbehaved: downgrade to an older TLS version detected",
       "alert 47"},
  };
  for (const auto& c : cases) {
    auto server = start(c.mode);
    TlsClientOptions o;
    o.allow_insecure = c.insecure;
    // The insecure client skips certificate checks, yet a bad CertificateVerify signature is still
    // refused.
    auto client = c.insecure ? *build_tls_client_config(o) : client_with_ca(pki_->ca_cert());
    EXPECT_EQ(connect_error(server->port(), client), c.error) << c.mode;
    // A non-empty result means the server printed that line.
    EXPECT_NE(server->process().wait_output(c.server_sees), "") << c.mode;
  }
}

TEST_F(Scripted, HybridKeyShareAgreesWithNobleMlKem) {
  auto server = start("hybrid");
  for (const char* profile : {"chrome", "none"}) {
    auto stream = connect_ok(server->port(), client_with_ca(pki_->ca_cert(), {}, profile));
    ASSERT_TRUE(stream);
    // The hybrid group is negotiated, and the echo works, in both profiles.
    EXPECT_EQ(stream->connection().key_exchange_group(), 0x11EC);
    auto got = run_async(exchange(*stream, "post-quantum", 12));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "post-quantum");
  }
  // The server checked the client's Finished.
  server->process().wait_output("client-finished ok");
}

TEST_F(Scripted, KeyUpdateAndTicketAfterTheHandshake) {
  auto server = start("keyupdate");
  auto stream = connect_ok(server->port(), client_with_ca(pki_->ca_cert()));
  ASSERT_TRUE(stream);
  // The server's KeyUpdate asks for one back; it goes out before this data.
  for (int i = 0; i < 3; ++i) {
    // Three 12-byte exchanges under the keys updated after the handshake.
    auto got = run_async(exchange(*stream, "after update", 12));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, "after update");
  }
  // The server saw the client's answering KeyUpdate.
  server->process().wait_output("client key update 0");
  EXPECT_TRUE(run_async(stream->shutdown()));
  // After shutdown the server receives alert 0, the close_notify.
  server->process().wait_output("alert 0");
}

// A stream whose records are all taken holds no read buffer, whether the
// last record was data read out or a ticket that no read asked for; the
// ticket behind a data record goes with the read that drains the data.
TEST_F(Scripted, DrainedStreamHoldsNoReadBuffer) {
  // Read and Readiness drain a greeting line; TicketOnly receives only a ticket.
  enum class How { Read, Readiness, TicketOnly };
  struct Case {
    const char* mode;
    How how;
  } cases[] = {{"greeting", How::Read}, {"greeting", How::Readiness}, {"good", How::TicketOnly}};
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} {}", c.mode, static_cast<int>(c.how));
    auto server = start(c.mode);
    auto stream = connect_ok(server->port(), client_with_ca(pki_->ca_cert()));
    ASSERT_TRUE(stream) << name;
    if (c.how == How::Read) {
      EXPECT_EQ(read_line(*stream), "hello") << name;
    } else if (c.how == How::Readiness) {
      std::string line;
      // One byte at a time through try_read, waiting for readiness whenever it would block.
      while (line.empty() || line.back() != '\n') {
        ASSERT_TRUE(run_async(stream->wait_readable())) << name;
        std::uint8_t b = 0;
        auto n = stream->try_read(MutableByteView(&b, 1));
        if (net::would_block(n)) continue;
        ASSERT_TRUE(n && *n == 1) << name;
        line.push_back(static_cast<char>(b));
      }
      EXPECT_EQ(line, "hello\n") << name;
    } else {
      // The ticket is in the socket; the readiness path takes it and waits on.
      ASSERT_TRUE(run_async(stream->lower().wait_readable())) << name;
      std::uint8_t b = 0;
      // try_read consumes the ticket, finds no data and would block.
      EXPECT_TRUE(net::would_block(stream->try_read(MutableByteView(&b, 1)))) << name;
    }
    // Whichever path drained the stream, nothing stays buffered.
    EXPECT_EQ(stream->read_buffer_size(), 0u) << name;
    auto got = run_async(exchange(*stream, "ping", 4));
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, "ping") << name;
    // Still empty after a later round trip.
    EXPECT_EQ(stream->read_buffer_size(), 0u) << name;
  }
}

TEST_F(Scripted, CertificateRequestAndApplicationSettings) {
  auto certreq = start("certreq");
  ASSERT_TRUE(connect_ok(certreq->port(), client_with_ca(pki_->ca_cert())));
  // The server saw an empty certificate list in reply to its request.
  certreq->process().wait_output("client certificate list length 0");
  certreq->process().wait_output("client-finished ok");

  auto alps = start("alps");
  auto stream = connect_ok(alps->port(), client_with_ca(pki_->ca_cert(), {"h2"}));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->alpn(), std::vector<std::string>{"h2"});
  // With h2 negotiated, the client sent empty application settings.
  alps->process().wait_output("client application_settings \"\"");
  alps->process().wait_output("client-finished ok");
}

// ------------------------------------------------------------- proxy servers

TEST_F(TlsInterop, TrojanGfwAndV2rayTlsInbounds) {
  // Echo server used as trojan-gfw's fallback and, below, as the target behind v2ray.
  quorb::test::TcpEchoServer echo;
  quorb::test::TrojanOptions to;
  to.fallback_port = echo.port();
  quorb::test::TrojanServer trojan(to);
  // Not a Trojan request: trojan-gfw hands the bytes to its fallback.
  auto stream = connect_ok(trojan.port(), client_with_ca(trojan.certificate().cert), "localhost");
  ASSERT_TRUE(stream);
  // 18 bytes: the 14-byte request line, its CRLF and the blank line's CRLF.
  auto got = run_async(exchange(*stream, "GET / HTTP/1.1\r\n\r\n", 18));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, "GET / HTTP/1.1\r\n\r\n");

  // v2ray's Trojan inbound over TLS, with a real Trojan request to an echo
  // server behind it.
  quorb::test::V2rayOptions vo;
  vo.protocol = quorb::test::V2rayProtocol::trojan;
  vo.transport = quorb::test::V2rayTransport::tls;
  quorb::test::V2rayServer v2ray(vo);
  auto v = connect_ok(v2ray.port(), client_with_ca(v2ray.certificate().cert, {"h2", "http/1.1"}), "localhost");
  ASSERT_TRUE(v);
  // v2ray picks at most one of the offered protocols.
  EXPECT_LE(v->alpn().size(), 1u);
  // The request starts with the hex SHA-224 digest of the password and CRLF.
  auto key = crypto::hash(crypto::HashAlg::Sha224, as_bytes(vo.password));
  std::string request = hex_encode(key) + "\r\n";
  request += std::string("\x01\x01\x7f\x00\x00\x01", 6);
  // The echo server's port follows big-endian, high byte first.
  request.push_back(static_cast<char>(echo.port() >> 8));
  request.push_back(static_cast<char>(echo.port() & 0xFF));
  request += "\r\nthrough v2ray";
  // 13 bytes, the length of "through v2ray", the payload after the last CRLF that comes back from
  // the echo server.
  auto echoed = run_async(exchange(*v, request, 13));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(*echoed, "through v2ray");
}

}  // namespace
}  // namespace quorb::tls::test
