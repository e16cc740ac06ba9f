#include "crypto/mlkem768.h"

#include <gtest/gtest.h>

#include "oracle.h"

namespace quorb::crypto {
namespace {

using test::pattern;
using test::unhex;

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

// Key generation from a seed, encapsulation with a message, decapsulation,
// and the implicit-rejection secrets of ciphertexts changed in the u part and
// in the v part, all equal to noble's.
TEST(MlKem768, MatchesNoble) {
  const Bytes seed = unhex(
      "a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00"
      "f0e0d0c0b0a090807060504030201000ffeeddccbbaa99887766554433221100");
  const Bytes msg = pattern(32);
  for (std::size_t flip : {std::size_t{0}, std::size_t{1087}}) {
    const auto row = test::oracle_json({"mlkem768", hex_encode(seed), "pat:32", std::to_string(flip)});
    const auto kp = mlkem768_keygen(fixed<64>(seed));
    EXPECT_EQ(hex_encode(kp.encaps_key), row["ek"].get<std::string>());
    EXPECT_EQ(hex_encode(kp.decaps_key), row["dk"].get<std::string>());

    const auto enc = mlkem768_encaps(kp.encaps_key, fixed<32>(msg));
    ASSERT_TRUE(enc);
    EXPECT_EQ(hex_encode(enc->ciphertext), row["ct"].get<std::string>());
    EXPECT_EQ(hex_encode(enc->shared_secret), row["ss"].get<std::string>());

    const auto dec = mlkem768_decaps(kp.decaps_key, enc->ciphertext);
    ASSERT_TRUE(dec);
    EXPECT_EQ(hex_encode(*dec), row["ss"].get<std::string>());

    auto tampered = enc->ciphertext;
    tampered[flip] ^= 1;
    const auto rejected = mlkem768_decaps(kp.decaps_key, tampered);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(hex_encode(*rejected), row["rejected"].get<std::string>()) << flip;
    EXPECT_NE(hex_encode(*rejected), row["ss"].get<std::string>());
  }
}

TEST(MlKem768, RandomKeysRoundTrip) {
  const auto a = mlkem768_keygen();
  const auto b = mlkem768_keygen();
  EXPECT_NE(a.encaps_key, b.encaps_key);
  const auto enc = mlkem768_encaps(a.encaps_key);
  ASSERT_TRUE(enc);
  EXPECT_EQ(hex_encode(mlkem768_decaps(a.decaps_key, enc->ciphertext).value()), hex_encode(enc->shared_secret));
  // The other key's decapsulation gives its rejection secret, not the sender's.
  EXPECT_NE(hex_encode(mlkem768_decaps(b.decaps_key, enc->ciphertext).value()), hex_encode(enc->shared_secret));
}

// Sets coefficient `index` of the first polynomial of t̂ to `value`.
Bytes with_coefficient(ByteView ek, std::size_t index, std::uint16_t value) {
  Bytes out(ek.begin(), ek.end());
  std::uint8_t* p = out.data() + index / 2 * 3;
  if (index % 2 == 0) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | (value >> 8));
  } else {
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
    p[2] = static_cast<std::uint8_t>(value >> 4);
  }
  return out;
}

// The modulus check: a coefficient of q or more (in either half of a 3-byte
// pair) is refused, q - 1 is accepted; noble agrees on each key.
TEST(MlKem768, EncapsulationKeyModulusCheck) {
  const auto kp = mlkem768_keygen(fixed<64>(pattern(64)));
  struct Case {
    std::size_t index;
    std::uint16_t value;
    bool accepted;
  } cases[] = {{0, 3328, true}, {0, 3329, false}, {0, 4095, false}, {255, 3329, false}, {255, 3328, true}};
  for (const auto& c : cases) {
    const Bytes ek = with_coefficient(kp.encaps_key, c.index, c.value);
    const auto r = mlkem768_encaps(ek);
    EXPECT_EQ(r.has_value(), c.accepted) << c.index << " " << c.value;
    if (!r) {
      EXPECT_EQ(r.error().kind, CryptoErrorKind::InvalidKey);
    }
    EXPECT_EQ(test::oracle({"mlkem768-encaps-ok", hex_encode(ek)}), c.accepted ? "accepted" : "refused");
  }
}

TEST(MlKem768, RefusesMalformedInputs) {
  const auto kp = mlkem768_keygen(fixed<64>(pattern(64)));
  const auto enc = mlkem768_encaps(kp.encaps_key);
  ASSERT_TRUE(enc);
  EXPECT_EQ(mlkem768_encaps(ByteView(kp.encaps_key).first(1183)).error().kind, CryptoErrorKind::InvalidKey);
  EXPECT_EQ(mlkem768_decaps(kp.decaps_key, ByteView(enc->ciphertext).first(1087)).error().kind,
            CryptoErrorKind::InvalidArgument);
  EXPECT_EQ(mlkem768_decaps(ByteView(kp.decaps_key).first(2399), enc->ciphertext).error().kind,
            CryptoErrorKind::InvalidArgument);
  // A decapsulation key whose embedded encapsulation key no longer matches
  // its hash.
  Bytes dk(kp.decaps_key.data(), kp.decaps_key.data() + kp.decaps_key.size());
  dk[1152 + 10] ^= 1;
  EXPECT_EQ(mlkem768_decaps(dk, enc->ciphertext).error().kind, CryptoErrorKind::InvalidKey);
}

}  // namespace
}  // namespace quorb::crypto
