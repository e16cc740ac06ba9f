// The REALITY ClientHello (groups, key shares, the session id opened with
// the server's key) and the certificate verifier, checked in process.
#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "crypto/mlkem768.h"
#include "crypto/key_exchange.h"
#include "crypto/secure.h"
#include "reality_test_util.h"
#include "tls/connection.h"
#include "tls/reality_client.h"
#include "tls/reality_verifier.h"

namespace quorb::tls {
namespace {

using test::parse_client_hello_record;

// Fixed clock value in whole seconds; each hello test starts its ManualClock here, and the sealed
// session id carries it back in bytes 4..7.
constexpr std::uint32_t kNow = 1700000000;

// A fresh X25519 pair per instance, so no key carries between tests; text() gives the public half
// as unpadded URL-safe base64, the form put into RealityClientOptions::public_key here.
struct ServerKey {
  crypto::X25519KeyPair pair = crypto::x25519_generate();
  std::string text() const { return base64_encode(pair.public_key, Base64Alphabet::UrlSafe, false); }
};

RealityClientOptions options_for(const ServerKey& key, RealityKeyShare share, std::string short_id = "a1b2") {
  RealityClientOptions o;
  o.server_name = "www.example.com";
  o.public_key = key.text();
  o.short_id = std::move(short_id);
  o.fingerprint = "chrome";
  o.keyshare = share;
  return o;
}

struct Started {
  RealityClientConfig built;
  test::ParsedHello hello;
};

// Builds the config with the given clock, starts a client connection and parses the first record
// it wants to send. Either failure is thrown as runtime_error with the error text, so a test that
// gets a hello saw only success; the built config comes back too, so its shared state (the auth
// key) can be checked.
Started start(const RealityClientOptions& o, const Clock& clock) {
  auto built = build_reality_client_config(o, clock);
  if (!built) throw std::runtime_error(built.error().to_string());
  auto conn = ClientConnection::start(built->config, ServerName::dns("www.example.com"));
  if (!conn) throw std::runtime_error(conn.error().text());
  return {*built, parse_client_hello_record((*conn)->take_output())};
}

// What the server does: derive the key from its private key and the
// client's X25519 share, open the session id with the zeroed hello as AAD.
struct Opened {
  std::array<std::uint8_t, 32> auth_key{};
  std::optional<Bytes> plaintext;
};

// Mirrors the server: X25519 of the server private key with the given client share, then
// HKDF-SHA256 with the random's first 20 bytes as salt and "REALITY" as info into a 32-byte auth
// key. AES-256-GCM then opens the 32-byte session id (16 bytes of data plus tag) with
// random[20..32) as nonce. A failed open leaves plaintext empty instead of failing the test, so
// the wrong-key test can assert on it.
Opened open_session_id(const ServerKey& key, const test::ParsedHello& h, ByteView x25519_share) {
  Opened out;
  auto shared = crypto::x25519(key.pair.private_key.span(), x25519_share);
  EXPECT_TRUE(shared);
  if (!shared) return out;
  EXPECT_TRUE(crypto::hkdf(crypto::HashAlg::Sha256, ByteView(h.random).first(20), *shared,
                           as_bytes(std::string_view("REALITY")), out.auth_key));
  Bytes aad = h.message;
  // The session id was sealed over the hello while its own 32 bytes were still zero, so the AAD
  // must zero the same bytes before opening.
  std::fill_n(aad.begin() + kClientHelloSessionIdOffset, 32, 0);
  auto aead = crypto::Aead::create(crypto::AeadAlg::Aes256Gcm, out.auth_key);
  Bytes plain(16);
  if (aead->open(ByteView(h.random).subspan(20), aad, h.session_id, plain)) out.plaintext = plain;
  return out;
}

Bytes expected_plaintext(std::uint32_t now, std::initializer_list<std::uint8_t> short_id) {
  Bytes p(16, 0);
  p[0] = 0x1A;
  p[1] = 0x05;
  p[2] = 0x09;
  store_be32(p.data() + 4, now);
  std::ranges::copy(short_id, p.begin() + 8);
  return p;
}

// Returns the first key share offered for the group, or nullopt when the hello has none.
std::optional<Bytes> share_of(const test::ParsedHello& h, std::uint16_t group) {
  for (const auto& [g, k] : h.key_shares)
    if (g == group) return k;
  return std::nullopt;
}

TEST(RealityHello, X25519SessionIdOpensWithTheServerKey) {
  ServerKey key;
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  // The extra 999 ms must not show: the plaintext still expects kNow, so the sealed time is
  // truncated to whole seconds.
  clock.advance(std::chrono::milliseconds(999));  // whole seconds only
  auto s = start(options_for(key, RealityKeyShare::X25519, "a1b2"), clock);
  EXPECT_EQ(s.hello.groups, std::vector<std::uint16_t>{0x001D});
  ASSERT_EQ(s.hello.key_shares.size(), 1u);
  EXPECT_EQ(s.hello.key_shares[0].first, 0x001D);
  EXPECT_EQ(s.hello.server_name, "www.example.com");
  EXPECT_EQ(s.hello.cipher_suites, (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303}));
  ASSERT_EQ(s.hello.session_id.size(), 32u);

  auto opened = open_session_id(key, s.hello, s.hello.key_shares[0].second);
  ASSERT_TRUE(opened.plaintext) << "the session id did not open";
  EXPECT_EQ(*opened.plaintext, expected_plaintext(kNow, {0xA1, 0xB2}));
  // The auth key the client stored for its certificate verifier must equal the one the server side
  // derived.
  auto stored = s.built.state->auth_key();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::ranges::equal(stored->span(), opened.auth_key));
}

TEST(RealityHello, AutoOffersHybridThenX25519FromOneKey) {
  ServerKey key;
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  for (auto share : {RealityKeyShare::Auto, RealityKeyShare::X25519MlKem768}) {
    auto s = start(options_for(key, share, ""), clock);
    EXPECT_EQ(s.hello.groups, (std::vector<std::uint16_t>{0x11EC, 0x001D}));
    ASSERT_EQ(s.hello.key_shares.size(), 2u);
    EXPECT_EQ(s.hello.key_shares[0].first, 0x11EC);
    auto hybrid = share_of(s.hello, 0x11EC);
    auto classic = share_of(s.hello, 0x001D);
    ASSERT_TRUE(hybrid && classic);
    // The hybrid share is 1184 bytes of ML-KEM-768 key followed by 32 of X25519; its tail equals
    // the separate X25519 share, so one X25519 key serves both groups and the session id opens
    // from it.
    ASSERT_EQ(hybrid->size(), 1184u + 32u);
    EXPECT_TRUE(std::ranges::equal(ByteView(*hybrid).last(32), *classic));
    // The REALITY key comes from the X25519 part.
    auto opened = open_session_id(key, s.hello, *classic);
    ASSERT_TRUE(opened.plaintext);
    // An empty short id leaves bytes 8..15 all zero.
    EXPECT_EQ(*opened.plaintext, expected_plaintext(kNow, {}));
  }
}

TEST(RealityHello, WrongServerKeyCannotOpen) {
  ServerKey key, other;
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  auto s = start(options_for(key, RealityKeyShare::X25519), clock);
  EXPECT_FALSE(open_session_id(other, s.hello, s.hello.key_shares[0].second).plaintext);
}

TEST(RealityHello, ClockBeforeEpochAbortsTheHello) {
  ServerKey key;
  // Five seconds before the epoch cannot go into the unsigned seconds field: building still
  // succeeds, but starting the connection fails and no auth key is stored.
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(-5))};
  auto built = build_reality_client_config(options_for(key, RealityKeyShare::X25519), clock);
  ASSERT_TRUE(built);
  auto conn = ClientConnection::start(built->config, ServerName::dns("www.example.com"));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().text().starts_with("REALITY system time error: ")) << conn.error().text();
  EXPECT_FALSE(built->state->auth_key());
}

TEST(RealityGroups, SharedSecretsAndChecks) {
  ServerKey server;
  for (const auto& group : {reality_x25519_group(), reality_x25519_mlkem768_group()}) {
    auto kx = group->start();
    ASSERT_TRUE(kx);
    // The REALITY secret uses only the X25519 part: the component share for the hybrid group, the
    // whole public share for the plain one.
    ByteView client_x25519 = (*kx)->hybrid_component_group() ? (*kx)->hybrid_component_share() : (*kx)->public_share();
    auto expected = crypto::x25519(server.pair.private_key.span(), client_x25519);
    ASSERT_TRUE(expected);
    // Given twice: the exchange stays usable.
    for (int i = 0; i < 2; ++i) {
      auto s = (*kx)->reality_shared_secret(server.pair.public_key);
      ASSERT_TRUE(s) << group->debug_name();
      EXPECT_TRUE(std::ranges::equal(*s, expected->span())) << group->debug_name();
    }
    // A peer key one byte short is refused on length, with the count in the text.
    auto small = (*kx)->reality_shared_secret(Bytes(31, 1));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text(), "X25519 peer public key has 31 bytes, expected 32");
    auto zero = (*kx)->reality_shared_secret(Bytes(32, 0));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text(), "REALITY X25519 shared secret is non-contributory");
    EXPECT_FALSE(zero.error().alert());
  }
  auto hybrid = reality_x25519_mlkem768_group()->start();
  // complete() on the hybrid group expects 1120 bytes; one short is refused with the length named.
  auto wrong = (*hybrid)->complete(Bytes(1119, 1));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "X25519MLKEM768 peer public key has 1119 bytes, expected 1120");
}

TEST(RealityGroups, HybridCompletesWithAServerEncapsulation) {
  auto kx = reality_x25519_mlkem768_group()->start();
  ASSERT_TRUE(kx);
  ByteView share = (*kx)->public_share();
  // Encapsulates to the share's ML-KEM part, as a server picking the hybrid group would.
  auto enc = crypto::mlkem768_encaps(share.first(1184));
  ASSERT_TRUE(enc);
  ServerKey server;
  // The server's hybrid reply: the ML-KEM ciphertext followed by the server's X25519 public key.
  Bytes peer(enc->ciphertext.begin(), enc->ciphertext.end());
  put_bytes(peer, server.pair.public_key);
  auto secret = (*kx)->complete(peer);
  ASSERT_TRUE(secret);
  auto x = crypto::x25519(server.pair.private_key.span(), share.last(32));
  // The expected secret is the ML-KEM shared secret followed by the X25519 secret, in that order.
  Bytes expected(enc->shared_secret.span().begin(), enc->shared_secret.span().end());
  put_bytes(expected, x->span());
  EXPECT_TRUE(std::ranges::equal(secret->view(), expected));
}

class RealityVerifierTest : public ::testing::Test {
 protected:
  // Installs a random auth key in the state the verifier shares, as the client does after deriving
  // it for a hello.
  RealityVerifierTest() {
    key_ = crypto::random_array<32>();
    state_->set_auth_key(RealityAuthKey(std::span<const std::uint8_t, 32>(key_)));
  }
  // Only the DER varies; the name is fixed, the other arguments are left empty and the current
  // time is passed.
  TlsResult<void> verify(ByteView der) const {
    return verifier_.verify_server_cert(der, {}, ServerName::dns("www.example.com"), {},
                                        std::chrono::system_clock::now());
  }
  std::array<std::uint8_t, 32> key_;
  RealityTlsStatePtr state_ = std::make_shared<RealityTlsState>();
  RealityServerCertVerifier verifier_{state_, default_crypto_provider()};
};

TEST_F(RealityVerifierTest, AcceptsTheKeyedHashOnly) {
  // A certificate built by the helper over this auth key passes and marks the shared state
  // verified.
  auto good = verify(test::ed25519_certificate(ByteView(key_)));
  EXPECT_TRUE(good) << good.error().text();
  EXPECT_TRUE(state_->verified());
}

TEST_F(RealityVerifierTest, Refusals) {
  auto other_key = crypto::random_array<32>();
  Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x01};
  Bytes good = test::ed25519_certificate(ByteView(key_));
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* what;
    Bytes der;
    const char* text;
  } cases[] = {
      {"ordinary Ed25519 certificate", test::ed25519_certificate(), "invalid peer certificate: bad signature"},
      {"hash under another key", test::ed25519_certificate(ByteView(other_key)),
       "invalid peer certificate: bad signature"},
      {"P-256 key with the hash", test::p256_certificate_with_hmac(ByteView(key_)),
       "invalid peer certificate: bad signature"},
      {"not a certificate", garbage, "invalid peer certificate: bad encoding"},
      {"bytes after the certificate", trailing, "invalid peer certificate: bad encoding"},
  };
  // Each refusal must also leave the shared state unverified; the texts tell signature faults from
  // encoding faults, a single trailing byte included.
  for (const auto& c : cases) {
    auto r = verify(c.der);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
    EXPECT_FALSE(state_->verified()) << c.what;
  }
}

TEST(RealityVerifier, NeedsTheAuthKey) {
  auto state = std::make_shared<RealityTlsState>();
  RealityServerCertVerifier v(state, default_crypto_provider());
  // No auth key was ever set on this state, so verification fails before the certificate matters;
  // the scheme list is the provider's, passed through.
  auto r = v.verify_server_cert(test::ed25519_certificate(ByteView(Bytes(32, 1))), {},
                                ServerName::dns("www.example.com"), {}, std::chrono::system_clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "REALITY auth key not derived");
  EXPECT_EQ(v.supported_verify_schemes(), default_crypto_provider()->signature_schemes);
}

}  // namespace
}  // namespace quorb::tls
