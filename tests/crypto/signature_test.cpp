#include "crypto/signature.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "crypto/detail/x509_cache.h"
#include "oracle.h"

namespace quorb::crypto {
namespace {

using test::unhex;

struct SigCase {
  const char* kind;  // the oracle's signer
  SignatureAlgorithm alg;
  PublicKeyType type;
};

const SigCase kCases[] = {
    {"ed25519", SignatureAlgorithm::Ed25519, PublicKeyType::Ed25519},
    {"ecdsa-p256-sha256", SignatureAlgorithm::EcdsaSha256, PublicKeyType::EcP256},
    {"ecdsa-p384-sha384", SignatureAlgorithm::EcdsaSha384, PublicKeyType::EcP384},
    {"rsa-pss-sha256", SignatureAlgorithm::RsaPssSha256, PublicKeyType::Rsa},
    {"rsa-pss-sha384", SignatureAlgorithm::RsaPssSha384, PublicKeyType::Rsa},
    {"rsa-pss-sha512", SignatureAlgorithm::RsaPssSha512, PublicKeyType::Rsa},
    {"rsa-pkcs1-sha256", SignatureAlgorithm::RsaPkcs1Sha256, PublicKeyType::Rsa},
    {"rsa-pkcs1-sha384", SignatureAlgorithm::RsaPkcs1Sha384, PublicKeyType::Rsa},
    {"rsa-pkcs1-sha512", SignatureAlgorithm::RsaPkcs1Sha512, PublicKeyType::Rsa},
};

// Names the case in test listings (instead of its raw bytes).
void PrintTo(const SigCase& c, std::ostream* os) { *os << c.kind; }

class SignatureTest : public ::testing::TestWithParam<SigCase> {};

// Node signs with a fresh key; the signature verifies from the SPKI, and a
// changed signature or message does not.
TEST_P(SignatureTest, VerifiesNodeSignatures) {
  const auto& c = GetParam();
  const Bytes msg = test::pattern(300);
  const auto row = test::oracle_json({"sign", c.kind, "pat:300"});
  auto key = PublicKey::from_spki_der(unhex(row["spki"].get<std::string>()));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type(), c.type);
  const Bytes sig = unhex(row["sig"].get<std::string>());
  EXPECT_TRUE(key->verify(c.alg, msg, sig));

  Bytes bad_sig = sig;
  bad_sig[bad_sig.size() / 2] ^= 0x10;
  EXPECT_EQ(key->verify(c.alg, msg, bad_sig).error().kind, CryptoErrorKind::VerificationFailed);
  Bytes bad_msg = msg;
  bad_msg[0] ^= 1;
  EXPECT_EQ(key->verify(c.alg, bad_msg, sig).error().kind, CryptoErrorKind::VerificationFailed);
}

INSTANTIATE_TEST_SUITE_P(All, SignatureTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.kind;
  std::erase(n, '-');
  return n;
});

// An algorithm of another key type is a key error; a PKCS#1 signature does
// not pass as PSS nor one hash for another.
TEST(Signature, AlgorithmMustFitTheKey) {
  const Bytes msg = test::pattern(10);
  const auto ed = test::oracle_json({"sign", "ed25519", "pat:10"});
  auto ed_key = PublicKey::from_spki_der(unhex(ed["spki"].get<std::string>()));
  ASSERT_TRUE(ed_key);
  EXPECT_EQ(ed_key->verify(SignatureAlgorithm::EcdsaSha256, msg, unhex(ed["sig"].get<std::string>())).error().kind,
            CryptoErrorKind::InvalidKey);

  const auto rsa = test::oracle_json({"sign", "rsa-pkcs1-sha256", "pat:10"});
  auto rsa_key = PublicKey::from_spki_der(unhex(rsa["spki"].get<std::string>()));
  ASSERT_TRUE(rsa_key);
  EXPECT_EQ(rsa_key->bits(), 2048);
  const Bytes sig = unhex(rsa["sig"].get<std::string>());
  EXPECT_TRUE(rsa_key->verify(SignatureAlgorithm::RsaPkcs1Sha256, msg, sig));
  EXPECT_EQ(rsa_key->verify(SignatureAlgorithm::RsaPssSha256, msg, sig).error().kind,
            CryptoErrorKind::VerificationFailed);
  EXPECT_EQ(rsa_key->verify(SignatureAlgorithm::RsaPkcs1Sha384, msg, sig).error().kind,
            CryptoErrorKind::VerificationFailed);
  EXPECT_EQ(rsa_key->verify(SignatureAlgorithm::Ed25519, msg, sig).error().kind, CryptoErrorKind::InvalidKey);
  EXPECT_FALSE(rsa_key->ed25519_bytes());
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A self-signed Ed25519 certificate made by the openssl tool: its key
// verifies a signature made by the tool, and its raw key bytes are those of
// the tool's SPKI. Malformed or trailing bytes are refused.
TEST(Signature, KeyFromOpensslCertificate) {
  std::string dir_template = (std::filesystem::path(::testing::TempDir()) / "quorb-cert-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::string d = dir.string();
  test::run("openssl req -x509 -newkey ed25519 -nodes -subj /CN=quorb.test -days 2 -keyout " + d +
            "/key.pem -outform DER -out " + d + "/cert.der 2>/dev/null");
  test::TempFile msg(test::pattern(64));
  test::run("openssl pkeyutl -sign -rawin -inkey " + d + "/key.pem -in " + msg.path() + " -out " + d + "/sig.bin");
  test::run("openssl pkey -in " + d + "/key.pem -pubout -outform DER -out " + d + "/spki.der");
  const Bytes cert = read_file(dir / "cert.der"), sig = read_file(dir / "sig.bin"), spki = read_file(dir / "spki.der");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(cert.empty());

  auto key = PublicKey::from_x509_der(cert);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type(), PublicKeyType::Ed25519);
  EXPECT_TRUE(key->verify(SignatureAlgorithm::Ed25519, test::pattern(64), sig));
  ASSERT_TRUE(key->ed25519_bytes());
  ASSERT_EQ(spki.size(), 44u);
  EXPECT_EQ(hex_encode(*key->ed25519_bytes()), hex_encode(ByteView(spki).last(32)));

  Bytes trailing = cert;
  trailing.push_back(0);
  EXPECT_EQ(PublicKey::from_x509_der(trailing).error().kind, CryptoErrorKind::InvalidKey);
  EXPECT_EQ(PublicKey::from_x509_der(ByteView(cert).first(cert.size() - 1)).error().kind, CryptoErrorKind::InvalidKey);
  Bytes spki_trailing = spki;
  spki_trailing.push_back(0);
  EXPECT_EQ(PublicKey::from_spki_der(spki_trailing).error().kind, CryptoErrorKind::InvalidKey);
  EXPECT_EQ(PublicKey::from_spki_der(Bytes{0x30, 0x00}).error().kind, CryptoErrorKind::InvalidKey);
}

// Parsed certificates are shared by their exact bytes: the same bytes give
// the same object; other bytes (one byte changed, a byte added or missing,
// more certificates than are kept) give a parse of exactly those bytes.
TEST(Signature, ParsedCertificatesAreSharedByTheirBytes) {
  std::string dir_template = (std::filesystem::path(::testing::TempDir()) / "quorb-cert-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  test::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=quorb.test -days 2 "
            "-keyout " + dir.string() + "/key.pem -outform DER -out " + dir.string() + "/cert.der 2>/dev/null");
  const Bytes cert = read_file(dir / "cert.der");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(cert.empty());
  auto der_of = [](const detail::SharedX509& x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x.get(), &out);
    Bytes b(out, out + std::max(n, 0));
    OPENSSL_free(out);
    return b;
  };

  const detail::SharedX509 first = detail::parse_x509_shared(cert);
  ASSERT_TRUE(first);
  EXPECT_EQ(detail::parse_x509_shared(cert).get(), first.get());
  for (int i = 1; i <= 40; ++i) {
    Bytes changed = cert;
    changed.back() ^= static_cast<std::uint8_t>(i);  // inside the signature: still parses
    const detail::SharedX509 x = detail::parse_x509_shared(changed);
    ASSERT_TRUE(x) << i;
    EXPECT_NE(x.get(), first.get());
    EXPECT_EQ(der_of(x), changed) << i;
  }
  Bytes trailing = cert;
  trailing.push_back(0);
  EXPECT_FALSE(detail::parse_x509_shared(trailing));
  EXPECT_FALSE(detail::parse_x509_shared(ByteView(cert).first(cert.size() - 1)));
  EXPECT_FALSE(detail::parse_x509_shared({}));
  EXPECT_EQ(der_of(detail::parse_x509_shared(cert)), cert);
  EXPECT_TRUE(PublicKey::from_x509_der(cert));
}

}  // namespace
}  // namespace quorb::crypto
