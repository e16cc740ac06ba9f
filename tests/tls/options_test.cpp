// Option words, server names, error texts, CA files, the REALITY option
// helpers and the fingerprint profile log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/utf8.h"
#include "net/pipe_stream.h"
#include "support/async_test.h"
#include "support/log_capture.h"
#include "base/log.h"
#include "tls/options.h"
#include "tls/tls_stream.h"
#include "tls_test_util.h"

namespace quorb::tls {
namespace {

// Words are trimmed, including multibyte Unicode blanks, and matched without regard to case. The
// empty word and words such as "opera" or "chrome_pq_psk" land on Chrome, while "none" and
// "quorbtls" select Default. Each failure prints the word it came from.
TEST(TlsOptions, FingerprintWords) {
  struct Case {
    const char* word;
    TlsFingerprint fp;
  } cases[] = {
      {"", TlsFingerprint::Chrome},          {"  chrome \t", TlsFingerprint::Chrome},
      {"CHROME120", TlsFingerprint::Chrome}, {"opera", TlsFingerprint::Chrome},
      {"chrome_pq_psk", TlsFingerprint::Chrome}, {"Firefox", TlsFingerprint::Firefox},
      {"firefox120", TlsFingerprint::Firefox}, {"IOS", TlsFingerprint::Safari},
      {"safari16", TlsFingerprint::Safari},  {"randomized", TlsFingerprint::Randomized},
      {"NONE", TlsFingerprint::Default},     {"quorbtls", TlsFingerprint::Default},
      {"\xe2\x80\x83none\xc2\xa0", TlsFingerprint::Default},  // Unicode blanks around
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tls_fingerprint(c.word), c.fp) << c.word;
}

// A parsed name is either an IP literal or a DNS name. IPv4 gives 4 raw bytes and IPv6 gives 16. A
// DNS name loses its trailing dot but keeps its letter case, so "Example.COM." becomes
// "Example.COM".
TEST(TlsOptions, ServerNames) {
  auto v4 = parse_server_name("192.0.2.7");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->is_ip());
  EXPECT_EQ(v4->ip_bytes().size(), 4u);
  auto v6 = parse_server_name("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ip_bytes().size(), 16u);
  EXPECT_EQ(v6->to_string(), "::1");
  auto dns = parse_server_name("Example.COM.");
  ASSERT_TRUE(dns);
  EXPECT_FALSE(dns->is_ip());
  EXPECT_EQ(dns->dns_name(), "Example.COM");
  // Single-letter names, hyphens inside a label, a leading underscore and punycode labels are all
  // accepted.
  for (const char* ok : {"a", "x-y.example", "_srv.example.com", "xn--bcher-kva.example"})
    EXPECT_TRUE(parse_server_name(ok)) << ok;
  struct Bad {
    const char* name;
    const char* text;
  } bad[] = {
      {"bad name", "invalid tls config: invalid tls server_name 'bad name': invalid character in dns name"},
      {"bang!.example", "invalid tls config: invalid tls server_name 'bang!.example': invalid character in dns name"},
      {"", "invalid tls config: invalid tls server_name '': empty dns name"},
      {"a..b", "invalid tls config: invalid tls server_name 'a..b': empty label in dns name"},
      {"-a.example", "invalid tls config: invalid tls server_name '-a.example': dns label starts or ends with a hyphen"},
      {"1.2.3.999", "invalid tls config: invalid tls server_name '1.2.3.999': dns name ends in a numeric label"},
  };
  for (const auto& b : bad) {
    auto r = parse_server_name(b.name);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().kind(), TlsTransportError::Kind::InvalidConfig);
    EXPECT_EQ(r.error().to_string(), b.text);
  }
}

// tls_error_text puts a fixed prefix for each kind before the message, here "m", and adds nothing
// after it.
TEST(TlsOptions, ErrorTexts) {
  using K = TlsTransportError::Kind;
  struct Case {
    K kind;
    const char* text;
  } cases[] = {
      {K::InvalidClientHello, "invalid tls client hello: m"}, {K::InvalidRealityConfig, "invalid reality config: m"},
      {K::InvalidConfig, "invalid tls config: m"},            {K::Io, "tls io error: m"},
      {K::Pem, "tls pem error: m"},                           {K::Handshake, "tls handshake error: m"},
      {K::UnsupportedMode, "unsupported tls mode: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_error_text(TlsTransportError(c.kind, "m")), c.text);
}

// Two certificates and a directory to write CA files into.
class CaFiles : public ::testing::Test {
 protected:
  // Returns a file's whole text so that PEM blocks can be joined into new CA files.
  static std::string read(const std::filesystem::path& p) { return quorb::test::read_file(p); }
  test::TestPki pki;
  // The two leaves use different key kinds, so a combined file mixes an ECDSA and an Ed25519
  // certificate.
  test::CertFiles a = pki.leaf(test::KeyKind::EcdsaP256, "a");
  test::CertFiles b = pki.leaf(test::KeyKind::Ed25519, "b");
  quorb::test::TempDir dir;
};

TEST_F(CaFiles, BuiltOrRefused) {

  // The file holds a certificate, then a private key, then a second certificate. The key block is
  // passed over without error, and the config records the path it was built from.
  auto ok = build_tls_client_config_with_ca({}, (dir.write("two.pem", read(a.cert) + read(b.key) + read(b.cert))).string());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->ca_cert_path, dir.file("two.pem").string());

  // A missing file is an Io error carrying the operating system's own text and error code.
  auto missing = build_tls_client_config_with_ca({}, "/nonexistent/ca.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "tls io error: No such file or directory (os error 2)");

  // A file whose only PEM block is a key yields a Pem error naming the path, since no certificate
  // was found in it.
  auto key_only = dir.write("key.pem", read(a.key));
  auto no_certs = build_tls_client_config_with_ca({}, key_only.string());
  ASSERT_FALSE(no_certs);
  EXPECT_EQ(no_certs.error().to_string(), "tls pem error: no CA certificates found in " + key_only.string());

  // A damaged third certificate spoils the file; the first two are not used alone.
  std::string damaged = read(b.cert);
  // Overwrites twelve characters just after the marker inside the base64 body. The BEGIN and END
  // lines stay intact, so the PEM framing still parses but the certificate content does not.
  damaged.replace(damaged.find("MII") + 3, 12, "AAAAAAAAAAAA");
  // The damaged block is third in the file. The whole build fails and reports its 1-based index
  // rather than keeping the two good certificates before it.
  auto third = build_tls_client_config_with_ca({}, dir.write("three.pem", read(a.cert) + read(b.cert) + damaged).string());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), "tls pem error: certificate 3 is not a valid X.509 certificate");

  // The first 100 characters keep the BEGIN line but lose the END line, and the error names the
  // missing END line.
  auto cut = build_tls_client_config_with_ca({}, dir.write("cut.pem", read(a.cert).substr(0, 100)).string());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "tls pem error: section end \"-----END CERTIFICATE-----\" missing");

  // Passing a directory instead of a file gives a Pem error rather than an Io error.
  auto as_dir = build_tls_client_config_with_ca({}, dir.path().string());
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().kind(), TlsTransportError::Kind::Pem);

  // With allow_insecure the CA path is not read at all. A missing file still builds, and the
  // verifier reported is one that checks no certificate.
  TlsClientOptions insecure;
  insecure.allow_insecure = true;
  auto any = build_tls_client_config_with_ca(insecure, "/nonexistent/ca.pem");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->config->verifier->debug_text().starts_with("NoCertificateVerification(CryptoProvider {"))
      << any->config->verifier->debug_text();

  // The bundled root store is expected to hold more than a hundred roots.
  EXPECT_GT(RootStore::builtin().size(), 100u);
}

// A CA file is read once and its store reused until the file changes:
// replaced by rename, rewritten in place, or removed.
TEST_F(CaFiles, ReadOnceUntilTheFileChanges) {
  const std::string path = dir.write("ca.pem", read(a.cert)).string();
  // Returns "ok" when the verifier reports exactly n roots; otherwise it returns the error text or
  // the verifier's own text, so a failed assertion shows what was built. For n = 2 the expected
  // start is "WebPkiServerVerifier { roots: 2,", because {{ prints one brace.
  auto roots = [&](std::size_t n) {
    auto c = build_tls_client_config_with_ca({}, path);
    if (!c) return c.error().to_string();
    const std::string text = c->config->verifier->debug_text();
    return text.starts_with(fmt::format("WebPkiServerVerifier {{ roots: {},", n)) ? std::string("ok") : text;
  };

  // ca_file_reads counts real reads of CA files, so a hundred builds from an unchanged file must
  // cost exactly one read.
  const std::uint64_t reads = ca_file_reads();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(roots(1), "ok");
  EXPECT_EQ(ca_file_reads(), reads + 1);

  // Renaming a new two-certificate file over the path must be noticed. The next two builds both
  // see 2 roots and together add a single read.
  std::filesystem::rename(dir.write("next.pem", read(a.cert) + read(b.cert)), path);
  EXPECT_EQ(roots(2), "ok");
  EXPECT_EQ(roots(2), "ok");
  EXPECT_EQ(ca_file_reads(), reads + 2);

  // Rewriting the same name with one certificate again triggers exactly one more read.
  dir.write("ca.pem", read(b.cert));
  EXPECT_EQ(roots(1), "ok");
  EXPECT_EQ(ca_file_reads(), reads + 3);

  std::filesystem::remove(path);
  // After the file is removed the cached store is no longer served, and the build fails as it
  // would for any missing file.
  EXPECT_EQ(roots(1), "tls io error: No such file or directory (os error 2)");
}

// A client config built without a server name must fail inside tls_connect before any handshake
// byte is written.
TEST(TlsOptions, ConnectWithoutANameFailsBeforeSending) {
  auto client = build_tls_client_config({});
  ASSERT_TRUE(client);
  // ours is moved into the connect call, and theirs is kept so the test can see what reached the
  // other end.
  auto [ours, theirs] = net::make_pipe_streams(1 << 16);
  auto r = quorb::test::run_async(tls_connect(std::move(ours), *client));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid tls config: tls client requires server_name for SNI and verification");
  // The other end sees the stream end with no byte written.
  std::uint8_t buf[8];
  // A read of zero bytes means the stream ended with nothing written, so no ClientHello went out.
  auto n = quorb::test::run_async(theirs->read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// Words are trimmed and case-folded. The empty word and "auto" give Auto, while "pq", "mlkem768"
// and both spellings of the hybrid name select X25519MlKem768.
TEST(RealityOptions, KeyShareWords) {
  struct Case {
    const char* word;
    RealityKeyShare k;
  } cases[] = {
      {" PQ ", RealityKeyShare::X25519MlKem768}, {"Auto", RealityKeyShare::Auto}, {"", RealityKeyShare::Auto},
      {"x25519", RealityKeyShare::X25519},        {"x25519-mlkem768", RealityKeyShare::X25519MlKem768},
      {"X25519_MLKEM768", RealityKeyShare::X25519MlKem768}, {"mlkem768", RealityKeyShare::X25519MlKem768},
  };
  for (const auto& c : cases) {
    auto r = parse_reality_keyshare(c.word);
    ASSERT_TRUE(r) << c.word;
    EXPECT_EQ(*r, c.k) << c.word;
  }
  // The refusal is a config error quoting the word after trimming and lowercasing, so " X448 "
  // appears as 'x448'.
  auto bad = parse_reality_keyshare(" X448 ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "config error: unsupported REALITY keyshare: 'x448'");
}

TEST(RealityOptions, ErrorContext) {
  RealityClientOptions o;
  o.server_name = "www.example.com";
  o.fingerprint = "chrome";
  o.short_id = " abcd ";
  EXPECT_EQ(reality_error_context("invalid REALITY config", o),
            "invalid REALITY config (server_name='www.example.com', fingerprint='chrome', alpn='<none>', "
            "keyshare='auto', short_id_len=4)");
  // Protocols are joined with commas and no spaces, and the hybrid keyshare prints as
  // 'x25519mlkem768' with no separators.
  o.alpn = {"h2", "http/1.1"};
  o.keyshare = RealityKeyShare::X25519MlKem768;
  EXPECT_EQ(reality_error_context("REALITY TLS handshake failed", o),
            "REALITY TLS handshake failed (server_name='www.example.com', fingerprint='chrome', alpn='h2,http/1.1', "
            "keyshare='x25519mlkem768', short_id_len=4)");
}

// Each call must log exactly one line showing the fingerprint as given after trimming. Two
// exceptions: an empty fingerprint shows as 'chrome', and an unsupported one appears lowercased in
// the fallback warning. Chrome and Edge log at debug level; the experimental, diagnostic and
// unsupported choices log warnings, each with its own advice.
TEST(RealityOptions, FingerprintProfileLog) {
  quorb::test::LogCapture capture;
  struct Case {
    const char* fingerprint;
    std::string line;
  } cases[] = {
      {" Chrome ", "quorb_proxy_stream [debug] proxy connector 'n1' using REALITY fingerprint='Chrome' profile='chrome'"},
      {"", "quorb_proxy_stream [debug] proxy connector 'n1' using REALITY fingerprint='chrome' profile='chrome'"},
      {"Edge", "quorb_proxy_stream [debug] proxy connector 'n1' using REALITY fingerprint='Edge' profile='chrome-compatible'"},
      {"Firefox",
       "quorb_proxy_stream [warning] proxy connector 'n1' using experimental REALITY fingerprint='Firefox' "
       "profile='firefox'; chrome remains the recommended customer profile until matrix validation passes"},
      {"ios",
       "quorb_proxy_stream [warning] proxy connector 'n1' using experimental REALITY fingerprint='ios' profile='safari'; "
       "chrome remains the recommended customer profile until matrix validation passes"},
      {"random",
       "quorb_proxy_stream [warning] proxy connector 'n1' using experimental REALITY fingerprint='random' "
       "profile='randomized'; matrix results may not be reproducible"},
      {"None",
       "quorb_proxy_stream [warning] proxy connector 'n1' using REALITY fingerprint='None' profile='quorbtls': the TLS "
       "engine's own ClientHello, useful for diagnostics; it is not the recommended customer profile"},
      {"Opera",
       "quorb_proxy_stream [warning] proxy connector 'n1' requested unsupported REALITY fingerprint='opera'; falling "
       "back to profile='chrome'; use chrome unless a customer matrix explicitly validates another profile"},
  };
  for (const auto& c : cases) {
    // Counting lines before the call lets each case require exactly one new line, even though the
    // capture keeps the earlier ones.
    auto before = capture.lines().size();
    reality_fingerprint_profile("n1", c.fingerprint);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), before + 1) << c.fingerprint;
    EXPECT_EQ(lines.back(), c.line);
  }
}

// utf8_lossy leaves valid text unchanged and puts the replacement sequence in place of bad input.
// A stray byte becomes one replacement, and a sequence cut short becomes one replacement in total.
// An encoded surrogate becomes three replacements, one per byte.
TEST(TextHelpers, LossyUtf8AndTrimming) {
  EXPECT_EQ(utf8_lossy("h2"), "h2");
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");  // cut short: one replacement
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  // trim_white_space strips ASCII and multibyte Unicode blanks from both ends but keeps the spaces
  // inside.
  EXPECT_EQ(trim_white_space("\xe3\x80\x80 x y\t\n"), "x y");
}

}  // namespace
}  // namespace quorb::tls
