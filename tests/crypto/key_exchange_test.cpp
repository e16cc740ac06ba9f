/*
 * Checks X25519 and the generic key-exchange interface in several ways. Fixed published vectors
 * pin exact public keys and secrets. Generated pairs must agree in both directions. P-256 and
 * P-384 secrets must equal what the Node oracle derives from the same points. Bad peer input is
 * checked by error kind: on the raw x25519 call, refused values give InvalidKey and a wrong length
 * gives InvalidArgument, while through KeyExchangePrivateKey::derive a wrong length also gives
 * InvalidKey.
 */
#include "crypto/key_exchange.h"

#include <gtest/gtest.h>

#include "oracle.h"

namespace quorb::crypto {
namespace {

using test::unhex;

// Builds a fixed-extent view of the first 32 bytes, so b must hold at least 32 bytes; every caller
// here passes a 32-byte vector.
std::span<const std::uint8_t, 32> key32(const Bytes& b) { return std::span<const std::uint8_t, 32>(b.data(), 32); }

// RFC 7748 section 6.1, both directions.
TEST(X25519, Rfc7748Exchange) {
  const Bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto a = x25519_from_private(key32(alice));
  const auto b = x25519_from_private(key32(bob));
  EXPECT_EQ(hex_encode(a.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(b.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each private key with the other side's public key must give the same value, once per direction
  // through the span overload.
  EXPECT_EQ(hex_encode(x25519(key32(alice), b.public_key).value()), shared);
  EXPECT_EQ(hex_encode(x25519(key32(bob), a.public_key).value()), shared);
  // The pair form takes the stored public key as it stands.
  EXPECT_EQ(hex_encode(x25519(a, b.public_key).value()), shared);
  EXPECT_EQ(hex_encode(x25519(b, a.public_key).value()), shared);
}

// Fresh key pairs agree; small-order peer keys (all-zero secret) and wrong
// sizes are refused.
TEST(X25519, GeneratedPairsAgreeAndBadPeersAreRefused) {
  const auto a = x25519_generate();
  const auto b = x25519_generate();
  EXPECT_NE(a.public_key, b.public_key);
  // The span overload returns an expected-like result; both must hold a value before the secrets
  // are compared.
  const auto ab = x25519(a.private_key.span(), b.public_key);
  const auto ba = x25519(b.private_key.span(), a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex_encode(*ab), hex_encode(*ba));

  Bytes zero(32, 0), one(32, 0);
  one[0] = 1;
  // The test expects both the zero and the one encodings to be refused as InvalidKey, not merely
  // to yield some secret.
  EXPECT_EQ(x25519(a.private_key.span(), zero).error().kind, CryptoErrorKind::InvalidKey);
  EXPECT_EQ(x25519(a.private_key.span(), one).error().kind, CryptoErrorKind::InvalidKey);
  // A 31-byte peer is a length error (InvalidArgument) on this overload, unlike derive below,
  // which reports every bad peer as InvalidKey.
  EXPECT_EQ(x25519(a.private_key.span(), Bytes(31, 9)).error().kind, CryptoErrorKind::InvalidArgument);
  EXPECT_EQ(x25519(a, zero).error().kind, CryptoErrorKind::InvalidKey);
  EXPECT_EQ(x25519(a, one).error().kind, CryptoErrorKind::InvalidKey);
  EXPECT_EQ(x25519(a, Bytes(31, 9)).error().kind, CryptoErrorKind::InvalidArgument);
  EXPECT_EQ(hex_encode(x25519(a, b.public_key).value()), hex_encode(*ab));
}

// P-256 and P-384 against Node's ECDH: each side derives from the other's
// uncompressed point.
TEST(KeyExchange, NistCurvesAgreeWithNode) {
  // Our public key goes to Node, which replies with its own public key and the secret it computed,
  // so each side derives from the other's point.
  for (auto [group, name] : {std::pair{KeyExchangeGroup::P256, "P-256"}, {KeyExchangeGroup::P384, "P-384"}}) {
    const auto key = KeyExchangePrivateKey::generate(group);
    ASSERT_EQ(key.public_key().size(), key_exchange_public_size(group));
    // 0x04 is the SEC1 prefix of an uncompressed point.
    EXPECT_EQ(key.public_key()[0], 0x04);
    const auto peer = test::oracle_json({"ecdh", name, hex_encode(key.public_key())});
    Bytes secret(key_exchange_secret_size(group));
    // derive returns the count of bytes written; value_or(0) turns a failure into 0, which can
    // never equal the nonzero secret size.
    ASSERT_EQ(key.derive(unhex(peer["pub"].get<std::string>()), secret).value_or(0), secret.size()) << name;
    EXPECT_EQ(hex_encode(secret), peer["secret"].get<std::string>()) << name;
  }
}

// A point off the curve, a compressed point and the wrong length are refused;
// X25519 through the same interface agrees between two keys.
TEST(KeyExchange, RefusesMalformedPeerPoints) {
  const auto a = KeyExchangePrivateKey::generate(KeyExchangeGroup::P256);
  const auto b = KeyExchangePrivateKey::generate(KeyExchangeGroup::P256);
  Bytes secret(32);
  // A 32-byte buffer fits the P-256 secret; the same buffer is reused for every refused case
  // below.
  ASSERT_TRUE(a.derive(b.public_key(), secret));

  Bytes off_curve(b.public_key().begin(), b.public_key().end());
  // Flipping the low bit of the y coordinate leaves a point that, with overwhelming likelihood, is
  // not on the curve.
  off_curve.back() ^= 1;
  Bytes compressed(b.public_key().begin(), b.public_key().end());
  // Only the prefix claims compression; the length stays 65, so the mismatch itself must be
  // refused.
  compressed[0] = 0x02;
  for (const Bytes& bad : {off_curve, compressed, Bytes(65, 0), Bytes(b.public_key().begin(), b.public_key().end() - 1)}) {
    auto r = a.derive(bad, secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CryptoErrorKind::InvalidKey);
  }

  const auto x = KeyExchangePrivateKey::generate(KeyExchangeGroup::X25519);
  const auto y = KeyExchangePrivateKey::generate(KeyExchangeGroup::X25519);
  Bytes xy(32), yx(32);
  ASSERT_TRUE(x.derive(y.public_key(), xy));
  ASSERT_TRUE(y.derive(x.public_key(), yx));
  EXPECT_EQ(xy, yx);
  // An all-zero peer through the interface is refused with the same kind as the raw call.
  EXPECT_EQ(x.derive(Bytes(32, 0), xy).error().kind, CryptoErrorKind::InvalidKey);
}

}  // namespace
}  // namespace quorb::crypto
