// The TLS client's TLS 1.2 path against real TLS 1.2 servers on loopback:
// openssl s_server -tls1_2 (every suite, key type, group, ALPN, a client
// certificate request, extended master secret off), Node.js tls held to
// TLS 1.2 (with a renegotiation request), a relay that damages what s_server
// sends, and a scripted TLS 1.2 server for the refusals no real server makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "support/async_test.h"
#include "support/free_port.h"
#include "tls_test_util.h"

namespace quorb::tls::test {
namespace {

using quorb::test::run_async;

// Fixture built on PkiTest, whose pki_ and leaf provide the CA and the server certificates used by
// the tests below.
class Tls12 : public PkiTest {
 protected:
  // Connects and checks that TLS 1.2 was negotiated.
  static std::unique_ptr<TlsStream> connect12(std::uint16_t port, const TlsClient& client,
                                              std::optional<std::string> name = "localhost") {
    // connect_ok can return null, so the version is checked only when a stream came back; callers
    // then assert the stream themselves.
    auto s = connect_ok(port, client, std::move(name));
    if (s) {
      EXPECT_EQ(s->connection().protocol_version(), kTls12);
    }
    return s;
  }
  // Builds a client with allow_insecure set, for the cases where certificate checks must not
  // decide the outcome.
  static TlsClient insecure_client() {
    TlsClientOptions o;
    o.allow_insecure = true;
    return *build_tls_client_config(o);
  }
};

// Comparing hashes lets a mismatch on large payloads print two short digests instead of the
// payloads themselves.
std::string sha256_hex(std::string_view s) { return hex_encode(crypto::hash(crypto::HashAlg::Sha256, as_bytes(s))); }

// Sends `bytes` in lines through s_server -rev and checks the reversed echo
// by its hash.
void echo_reversed(TlsStream& s, std::size_t bytes) {
  // Each line is an eight-digit index, then 4087 copies of one letter cycling through the
  // alphabet, then a newline: 4096 bytes in all. Lines are added until the total reaches bytes, so
  // 1 << 20 gives exactly 256 lines, and 5000 or 8000 give two.
  std::string text, reversed;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    std::string line = fmt::format("{:08d}", i);
    line.append(4087, static_cast<char>('a' + i % 26));
    text += line + "\n";
    // The expected echo reverses each line's content but keeps its newline at the end, matching a
    // server that answers line by line.
    std::reverse(line.begin(), line.end());
    reversed += line + "\n";
  }
  // The client asks for text.size() bytes back, because the reversed echo has the same length as
  // what was sent.
  auto got = run_async(exchange(s, text, text.size()));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(sha256_hex(*got), sha256_hex(reversed)) << got->size() << " bytes of " << reversed.size();
}

// ------------------------------------------------------------- openssl s_server

struct MatrixCase {
  const char* cipher;  // OpenSSL's name
  // Suite code the client must report as negotiated.
  std::uint16_t code;
  KeyKind key;
  const char* sigalgs;  // forced on the server; empty: its choice
};

// Nine ECDSA-suite cases try each suite with P-256, P-384 and Ed25519 keys. Six RSA cases try each
// suite with a forced PKCS#1 and a forced PSS signature scheme. That makes fifteen in all.
std::vector<MatrixCase> matrix_cases() {
  std::vector<MatrixCase> out;
  for (auto [cipher, code] : {std::pair{"ECDHE-ECDSA-AES256-GCM-SHA384", 0xC02C},
                              std::pair{"ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B},
                              std::pair{"ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9}})
    for (KeyKind k : {KeyKind::EcdsaP256, KeyKind::EcdsaP384, KeyKind::Ed25519})
      out.push_back({cipher, static_cast<std::uint16_t>(code), k, ""});
  for (auto [cipher, code] : {std::pair{"ECDHE-RSA-AES256-GCM-SHA384", 0xC030},
                              std::pair{"ECDHE-RSA-AES128-GCM-SHA256", 0xC02F},
                              std::pair{"ECDHE-RSA-CHACHA20-POLY1305", 0xCCA8}})
    for (const char* sigalgs : {"RSA+SHA256", "rsa_pss_rsae_sha384"})
      out.push_back({cipher, static_cast<std::uint16_t>(code), KeyKind::Rsa, sigalgs});
  return out;
}

class Tls12Matrix : public Tls12, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(Tls12Matrix, HandshakeAndMebibyteEcho) {
  const MatrixCase& c = GetParam();
  std::vector<std::string> args{"-cipher", c.cipher};
  // An empty sigalgs string leaves the signature choice to the server.
  if (*c.sigalgs) args.insert(args.end(), {"-sigalgs", c.sigalgs});
  OpensslServer server(leaf(c.key), args, "-tls1_2");
  auto stream = connect12(server.port(), client_with_ca(pki_->ca_cert()));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->connection().cipher_suite(), c.code);
  // Every case expects group 0x001D, the code that GroupsAlpnAndProfiles pairs with X25519, and
  // also the extended master secret.
  EXPECT_EQ(stream->connection().key_exchange_group(), 0x001D);
  EXPECT_TRUE(stream->connection().extended_master_secret());
  echo_reversed(*stream, 1 << 20);
  EXPECT_TRUE(run_async(stream->shutdown()));
}

// Parameter names may hold only letters, digits and underscores, so every other character becomes
// '_'. For example, the hyphens in "ECDHE-RSA-AES256-GCM-SHA384" and the plus in "RSA+SHA256" all
// turn into underscores.
INSTANTIATE_TEST_SUITE_P(SuitesAndKeys, Tls12Matrix, ::testing::ValuesIn(matrix_cases()), [](const auto& info) {
  std::string name = fmt::format("{}_{}_{}", info.param.cipher, key_kind_name(info.param.key),
                                 *info.param.sigalgs ? info.param.sigalgs : "any");
  std::ranges::replace_if(name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return name;
});

// Each group is forced on the server, and each case connects twice: once with the chrome profile
// and once with none. Both connections offer h2 and then http/1.1.
TEST_F(Tls12, GroupsAlpnAndProfiles) {
  struct Case {
    const char* group;
    std::uint16_t code;
    const char* server_alpn;
    std::vector<std::string> expect_alpn;
  } cases[] = {
      {"X25519", 0x001D, "h2", {"h2"}},
      {"P-256", 0x0017, nullptr, {}},
      {"P-384", 0x0018, "http/1.1,h2", {"http/1.1"}},  // the server's order wins
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-groups", c.group};
    if (c.server_alpn) args.insert(args.end(), {"-alpn", c.server_alpn});
    OpensslServer server(leaf(KeyKind::EcdsaP256), args, "-tls1_2");
    for (const char* profile : {"chrome", "none"}) {
      auto stream = connect12(server.port(), client_with_ca(pki_->ca_cert(), {"h2", "http/1.1"}, profile));
      ASSERT_TRUE(stream) << c.group << " " << profile;
      EXPECT_EQ(stream->connection().key_exchange_group(), c.code) << c.group;
      // With no server ALPN the result is empty. When the server lists http/1.1 first, it wins
      // over the h2 that the client put first.
      EXPECT_EQ(stream->alpn(), c.expect_alpn) << c.group;
      echo_reversed(*stream, 8000);
    }
  }
}

// The client has no certificate to give, and the handshake must still complete.
TEST_F(Tls12, ClientCertificateRequestAndClassicMasterSecret) {
  // -verify asks for a certificate but takes none.
  OpensslServer asks(leaf(KeyKind::EcdsaP384), {"-verify", "1"}, "-tls1_2");
  auto a = connect12(asks.port(), client_with_ca(pki_->ca_cert()));
  ASSERT_TRUE(a);
  echo_reversed(*a, 5000);

  // The config file turns ExtendedMasterSecret off in OpenSSL's default TLS settings. It reaches
  // s_server through OPENSSL_CONF, so the RSA server negotiates the classic master secret.
  auto conf = pki_->dir() / "no-ems.cnf";
  {
    std::ofstream f(conf);
    f << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
         "[defaults]\nOptions = -ExtendedMasterSecret\n";
  }
  OpensslServer classic(leaf(KeyKind::Rsa), {}, "-tls1_2", {"OPENSSL_CONF=" + conf.string()});
  auto b = connect12(classic.port(), client_with_ca(pki_->ca_cert()));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->connection().extended_master_secret());
  echo_reversed(*b, 5000);
}

// A name mismatch and an unrelated CA each fail with their own text, while the insecure client
// accepts the same wrong name.
TEST_F(Tls12, CertificateChecksStillHold) {
  OpensslServer server(leaf(KeyKind::EcdsaP256), {}, "-tls1_2");
  EXPECT_EQ(connect_error(server.port(), client_with_ca(pki_->ca_cert()), "wrong.test"),
            "tls handshake error: invalid peer certificate: certificate not valid for name: wrong.test");
  TestPki other;
  EXPECT_EQ(connect_error(server.port(), client_with_ca(other.ca_cert())),
            "tls handshake error: invalid peer certificate: unknown issuer");
  EXPECT_TRUE(connect12(server.port(), insecure_client(), "wrong.test"));
}

// The relay's "ske" mode must make every client fail with an invalid ServerKeyExchange signature.
// This includes the insecure one, so that signature is checked even when the certificate is not.
TEST_F(Tls12, DamagedServerBytesAreRefused) {
  for (KeyKind key : {KeyKind::EcdsaP256, KeyKind::Rsa}) {
    OpensslServer server(leaf(key), {}, "-tls1_2");
    NodePeer relay("tls12-tamper-relay.mjs", {std::to_string(server.port()), "ske"});
    for (bool insecure : {false, true}) {
      EXPECT_EQ(connect_error(relay.port(), insecure ? insecure_client() : client_with_ca(pki_->ca_cert())),
                "tls handshake error: peer misbehaved: invalid ServerKeyExchange signature")
          << key_kind_name(key) << " insecure " << insecure;
    }
  }
  OpensslServer server(leaf(KeyKind::EcdsaP256), {}, "-tls1_2");
  // In "appdata" mode the handshake still completes, and the first echoed record fails to decrypt.
  NodePeer relay("tls12-tamper-relay.mjs", {std::to_string(server.port()), "appdata"});
  auto stream = connect12(relay.port(), client_with_ca(pki_->ca_cert()));
  ASSERT_TRUE(stream);
  auto got = run_async(exchange(*stream, "tampered\n", 9));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("record decryption failed"), std::string::npos) << got.error().to_string();
}

// ------------------------------------------------------------- Node.js tls

nlohmann::json read_report(TlsStream& s) { return nlohmann::json::parse(read_line(s)); }

// The Node server first sends one JSON line describing the session and then echoes. The report
// confirms TLS 1.2, h2 and the default name "localhost" as SNI.
TEST_F(Tls12, NodeServerHeldToTls12) {
  const auto& cert = leaf(KeyKind::EcdsaP256);
  NodePeer server("tls-node-server.mjs", {cert.cert, cert.key, "h2", "tls12"});
  auto stream = connect12(server.port(), client_with_ca(pki_->ca_cert(), {"h2"}));
  ASSERT_TRUE(stream);
  auto report = read_report(*stream);
  EXPECT_EQ(report["protocol"], "TLSv1.2");
  EXPECT_EQ(report["alpn"], "h2");
  EXPECT_EQ(report["servername"], "localhost");
  // 300000 bytes of 'n' with a cycling letter at every seventh position are echoed back and
  // compared by hash.
  std::string body(300000, 'n');
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  auto got = run_async(exchange(*stream, body, body.size()));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(sha256_hex(*got), sha256_hex(body));
}

// The server asks to renegotiate, and the test passes only if its log never reports the
// renegotiation as done.
TEST_F(Tls12, NodeRenegotiationIsDeclined) {
  const auto& cert = leaf(KeyKind::Rsa);
  NodePeer server("tls-node-server.mjs", {cert.cert, cert.key, "-", "tls12,renegotiate"});
  auto stream = connect12(server.port(), client_with_ca(pki_->ca_cert()));
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_report(*stream)["protocol"], "TLSv1.2");
  // The client answers the HelloRequest with a no_renegotiation warning;
  // OpenSSL's server then gives the renegotiation up.
  server.process().wait_output("renegotiate started true");
  // The exchange gives the client a read in which the HelloRequest arrives. Its result is not
  // checked, because only the server's log decides the outcome.
  auto got = run_async(exchange(*stream, "after", 5));
  std::string ended = server.process().wait_output("renegotiate ", std::chrono::seconds(10));
  (void)got;
  EXPECT_EQ(server.process().log_tail().find("renegotiate done"), std::string::npos) << server.process().log_tail();
}

// ------------------------------------------------------------- scripted server

class Scripted12 : public Tls12 {
 protected:
  // Every scripted run uses an Ed25519 leaf, and the mode picks the script's behaviour. The suite
  // defaults to "c02b", the code the matrix gives ECDHE-ECDSA-AES128-GCM-SHA256.
  std::unique_ptr<NodePeer> start(const std::string& mode, const char* suite = "c02b") {
    const auto& cert = leaf(KeyKind::Ed25519);
    return std::make_unique<NodePeer>("tls12-scripted-server.mjs",
                                      std::vector<std::string>{mode, cert.cert, cert.key, suite});
  }
};

// Modes that finish the handshake, each with the extended master secret state and group the client
// must then report. In "p256" the server picks 0x0017, the code paired with P-256 above.
TEST_F(Scripted12, HandshakesThatComplete) {
  struct Case {
    const char* mode;
    const char* suite;
    bool ems;
    std::uint16_t group;
  } cases[] = {
      {"good", "c02b", true, 0x001D}, {"good", "c02c", true, 0x001D}, {"good", "cca9", true, 0x001D},
      {"no-ems", "c02b", false, 0x001D}, {"p256", "cca9", true, 0x0017}, {"certreq", "c02c", true, 0x001D},
  };
  for (const auto& c : cases) {
    auto server = start(c.mode, c.suite);
    auto stream = connect12(server->port(), client_with_ca(pki_->ca_cert()));
    ASSERT_TRUE(stream) << c.mode << " " << c.suite;
    EXPECT_EQ(stream->connection().extended_master_secret(), c.ems) << c.mode;
    EXPECT_EQ(stream->connection().key_exchange_group(), c.group) << c.mode;
    std::string body(40000, 'q');
    // Every third byte takes the low eight bits of its position, so the body carries binary
    // values, including zero.
    for (std::size_t i = 0; i < body.size(); i += 3) body[i] = static_cast<char>(i);
    auto got = run_async(exchange(*stream, body, body.size()));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, body);
    EXPECT_TRUE(run_async(stream->shutdown()));
    // In every mode the server must log that the client offered both ems and scsv, even in no-ems,
    // where the server declines it.
    server->process().wait_output("client offers ems true scsv true");
    if (std::string_view(c.mode) == "certreq") server->process().wait_output("client certificate list length 0");
    // The server's own byte count and hash of what it echoed must match the body.
    server->process().wait_output(fmt::format("echo {} bytes sha256 {}", body.size(), sha256_hex(body)));
  }
}

// The first exchange lets the client read the HelloRequest, and the second write carries the
// warning out. The server then logs that alert, and the two 10-byte exchanges add up to its echo
// of 20 bytes.
TEST_F(Scripted12, HelloRequestGetsNoRenegotiationAndTheConnectionGoesOn) {
  auto server = start("hello-request");
  auto stream = connect12(server->port(), client_with_ca(pki_->ca_cert()));
  ASSERT_TRUE(stream);
  // The warning goes out with the next write after the HelloRequest is read.
  for (int i = 0; i < 2; ++i) {
    auto got = run_async(exchange(*stream, "still here", 10));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, "still here");
  }
  server->process().wait_output("alert 1 100");
  EXPECT_TRUE(run_async(stream->shutdown()));
  server->process().wait_output("echo 20 bytes");
}

// Each mode breaks one rule. The client must fail with the matching text, and the server must log
// the alert it received.
TEST_F(Scripted12, RefusalsWithTheirAlerts) {
  struct Case {
    const char* mode;
    const char* error;
    const char* server_sees;
  } cases[] = {
      {"bad-finished", "peer misbehaved: server Finished did not verify", "alert 2 51"},
      {"bad-ske", "peer misbehaved: invalid ServerKeyExchange signature", "alert 2 51"},
      {"downgrade", "peer misbehaved: downgrade to an older TLS version detected", "alert 2 47"},
      {"reneg-nonempty", "peer misbehaved: server sent a non-empty renegotiation_info", "alert 2 40"},
      {"echo-sid", "peer misbehaved: server resumed a session that was never offered", "alert 2 47"},
      {"suite-cbc", "peer misbehaved: server chose a cipher suite that was not offered", "alert 2 47"},
      {"group-p521", "peer misbehaved: server chose a group that was not offered", "alert 2 47"},
      {"group-hybrid", "peer misbehaved: server chose a group that TLS 1.2 cannot use", "alert 2 47"},
  };
  for (const auto& c : cases) {
    auto server = start(c.mode);
    EXPECT_EQ(connect_error(server->port(), client_with_ca(pki_->ca_cert())), std::string("tls handshake error: ") + c.error)
        << c.mode;
    EXPECT_NE(server->process().wait_output(c.server_sees), "") << c.mode;
  }
}

}  // namespace
}  // namespace quorb::tls::test
