// REALITY option checks, key and short id decoding, the key-share default
// and the fallback decision.
#include <gtest/gtest.h>

#include "tls/reality_client.h"

namespace quorb::tls {
namespace {

// 32 bytes 0x01..0x20 in the three accepted spellings.
constexpr const char* kKeyUrlUnpadded = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
// The same text as kKeyStandard: with none of '-', '_', '+' or '/', the padded URL-safe and
// standard spellings coincide, and both must decode.
constexpr const char* kKeyUrlPadded = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr const char* kKeyStandard = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// A key with '-' and '_' (URL-safe) and with '+' and '/' (standard).
constexpr const char* kKeyUrlSymbols = "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8";
// The standard-alphabet, padded spelling paired with kKeyUrlSymbols; the test expects the two to
// decode to the same bytes.
constexpr const char* kKeyStdSymbols = "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=";

// Passes every check: a 16-hex short id is the longest accepted, and keyshare keeps its Auto
// default.
RealityClientOptions good_options() {
  RealityClientOptions o;
  o.server_name = "www.example.com";
  o.public_key = kKeyUrlUnpadded;
  o.short_id = "0123456789abcdef";
  o.fingerprint = "chrome";
  return o;
}

std::string display(const TlsTransportError& e) { return e.to_string(); }

// Blanks around a field are trimmed before checking, so blank short_id and spider_x count as
// absent while a blank server_name is missing. Plain field problems are all reported together,
// joined by "; " in field order; key decoding runs only once they pass, and the key is decoded
// before the short id hex.
TEST(RealityOptions, ValidationTable) {
  // Fields left null keep the good value.
  struct Case {
    const char* what;
    const char* server_name;
    const char* public_key;
    const char* short_id;
    const char* spider_x;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"good", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"blank short id", nullptr, nullptr, "  ", nullptr, nullptr},
      {"short id with blanks around", nullptr, nullptr, " ab ", nullptr, nullptr},
      {"public key with blanks around", nullptr, " AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\t", nullptr, nullptr,
       nullptr},
      {"spider_x of blanks", nullptr, nullptr, nullptr, "   ", nullptr},
      {"spider_x path", nullptr, nullptr, nullptr, " /index?x=1", nullptr},
      {"four problems", "", " ", "0123456789abcdef0", nullptr,
       "invalid reality config: reality server_name is required; reality public_key is required; reality short_id "
       "must be at most 16 hex characters; reality short_id must contain an even number of hex characters"},
      {"blank server name", " \t", nullptr, nullptr, nullptr, "invalid reality config: reality server_name is required"},
      {"18 digits", nullptr, nullptr, "0123456789abcdef01", nullptr,
       "invalid reality config: reality short_id must be at most 16 hex characters"},
      {"odd short id", nullptr, nullptr, "abc", nullptr,
       "invalid reality config: reality short_id must contain an even number of hex characters"},
      {"spider_x letter", nullptr, nullptr, nullptr, "a", "invalid reality config: reality spider_x must start with '/'"},
      {"simple problems come before decoding", nullptr, "!!", nullptr, "x",
       "invalid reality config: reality spider_x must start with '/'"},
      {"31-byte key", nullptr, "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw", nullptr, nullptr,
       "invalid reality config: reality public_key decoded to 31 bytes, expected 32"},
      {"zero key", nullptr, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", nullptr, nullptr,
       "invalid reality config: reality public_key must not be all zero"},
      {"bad base64", nullptr, "AQID!AUG", nullptr, nullptr,
       "invalid reality config: invalid reality public_key base64: invalid symbol '!' at offset 4"},
      {"bad base64 length", nullptr, "AQIDB", nullptr, nullptr,
       "invalid reality config: invalid reality public_key base64: invalid length 5"},
      {"key checked before short id", nullptr, "AAAA", "zz", nullptr,
       "invalid reality config: reality public_key decoded to 3 bytes, expected 32"},
      {"bad hex", nullptr, nullptr, "0g", nullptr,
       "invalid reality config: invalid reality short_id hex: invalid character 'g' at offset 1"},
  };
  // Each case starts from good_options and overrides only its non-null fields.
  for (const auto& c : cases) {
    RealityClientOptions o = good_options();
    if (c.server_name) o.server_name = c.server_name;
    if (c.public_key) o.public_key = c.public_key;
    if (c.short_id) o.short_id = c.short_id;
    if (c.spider_x) o.spider_x = c.spider_x;
    auto r = validate_reality_options(o);
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << display(r.error());
      // Accepted options come back as given: trimming applies to the checks, not to the stored
      // text.
      EXPECT_EQ(r->short_id, o.short_id) << c.what << ": options come back unchanged";
      EXPECT_EQ(r->public_key, o.public_key) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // Every refusal carries the InvalidRealityConfig kind and the "invalid reality config: "
    // prefix.
    EXPECT_EQ(r.error().kind(), TlsTransportError::Kind::InvalidRealityConfig) << c.what;
    EXPECT_EQ(display(r.error()), c.error) << c.what;
  }
}

TEST(RealityOptions, PublicKeySpellingsDecodeAlike) {
  std::array<std::uint8_t, 32> expected;
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  // All three spellings must decode to the bytes 0x01..0x20 built above.
  for (const char* text : {kKeyUrlUnpadded, kKeyUrlPadded, kKeyStandard}) {
    auto k = decode_reality_public_key(text);
    ASSERT_TRUE(k) << text;
    EXPECT_EQ(*k, expected) << text;
  }
  auto url = decode_reality_public_key(kKeyUrlSymbols);
  auto std_ = decode_reality_public_key(kKeyStdSymbols);
  ASSERT_TRUE(url);
  ASSERT_TRUE(std_);
  EXPECT_EQ(*url, *std_);
  // Mixed alphabets and padding where none belongs are refused.
  EXPECT_FALSE(decode_reality_public_key("-_+/-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8"));
  EXPECT_FALSE(decode_reality_public_key("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=="));
}

TEST(RealityOptions, ShortIds) {
  using Id = RealityShortId;
  // The short id fills eight bytes from the left, zero-filled: "AB" gives 0xAB then seven zeros
  // and the empty text all zeros. Surrounding blanks are trimmed and either hex case is accepted.
  EXPECT_EQ(*decode_reality_short_id("AB"), (Id{0xAB, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*decode_reality_short_id(""), Id{});
  EXPECT_EQ(*decode_reality_short_id(" 0123456789AbCdEf "), (Id{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  auto odd = decode_reality_short_id("abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "reality short_id must contain an even number of hex characters");
  // Length is counted in bytes of the text: eight two-byte letters are 16.
  auto wide = decode_reality_short_id("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "reality short_id must be at most 16 hex characters");
}

TEST(RealityOptions, KeyShareDefaultIsAuto) {
  // The option parser maps the empty word to Auto, and so does an options
  // record built without a key share.
  EXPECT_EQ(*parse_reality_keyshare(""), RealityKeyShare::Auto);
  // Surrounding blanks and letter case are ignored as well.
  EXPECT_EQ(*parse_reality_keyshare(" Auto "), RealityKeyShare::Auto);
  EXPECT_EQ(RealityClientOptions{}.keyshare, RealityKeyShare::Auto);
}

// Only Auto has a fallback, switching to X25519 and keeping the other fields; an explicit key
// share is final.
TEST(RealityOptions, FallbackOnlyForAuto) {
  RealityClientOptions o = good_options();
  o.keyshare = RealityKeyShare::Auto;
  auto retry = reality_fallback_options(o);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->keyshare, RealityKeyShare::X25519);
  EXPECT_EQ(retry->server_name, o.server_name);
  EXPECT_EQ(retry->public_key, o.public_key);
  for (auto k : {RealityKeyShare::X25519, RealityKeyShare::X25519MlKem768}) {
    o.keyshare = k;
    EXPECT_FALSE(reality_fallback_options(o)) << reality_keyshare_name(k);
  }
}

TEST(RealityOptions, ConfigurationFromOptions) {
  RealityClientOptions o = good_options();
  o.alpn = {"h2", "http/1.1"};
  o.keyshare = RealityKeyShare::X25519;
  // X25519 alone gives one key-exchange group that reports itself unusable for TLS 1.2, TLS 1.2
  // off, SNI on and just the three TLS 1.3 suites.
  auto built = build_reality_client_config(o);
  ASSERT_TRUE(built);
  const ClientConfig& c = *built->config;
  EXPECT_FALSE(c.enable_tls12);
  EXPECT_TRUE(c.enable_sni);
  EXPECT_EQ(c.fingerprint, TlsFingerprint::Chrome);
  EXPECT_EQ(c.provider->cipher_suites, (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303}));
  ASSERT_EQ(c.provider->kx_groups.size(), 1u);
  EXPECT_EQ(c.provider->kx_groups[0]->debug_name(), "RealityX25519Group");
  EXPECT_FALSE(c.provider->kx_groups[0]->usable_for_tls12());
  ASSERT_EQ(c.alpn.size(), 2u);
  EXPECT_EQ(std::string(c.alpn[1].begin(), c.alpn[1].end()), "http/1.1");
  EXPECT_EQ(c.verifier->debug_text(), "RealityServerCertVerifier");
  // A new config's shared state has neither an auth key nor verification until a hello and a
  // certificate check fill them in.
  EXPECT_FALSE(built->state->verified());
  EXPECT_FALSE(built->state->auth_key());
  EXPECT_EQ(built->state->debug_text(), "RealityTlsState { auth_key: <unset>, verified: false }");

  o.keyshare = RealityKeyShare::Auto;
  o.fingerprint = "firefox";
  // Auto takes the default provider's suites and offers the hybrid group before X25519; the
  // fingerprint follows the option text.
  built = build_reality_client_config(o);
  ASSERT_TRUE(built);
  const ClientConfig& auto_config = *built->config;
  EXPECT_EQ(auto_config.fingerprint, TlsFingerprint::Firefox);
  EXPECT_EQ(auto_config.provider->cipher_suites, default_crypto_provider()->cipher_suites);
  ASSERT_EQ(auto_config.provider->kx_groups.size(), 2u);
  EXPECT_EQ(auto_config.provider->kx_groups[0]->debug_name(), "RealityX25519MlKem768Group");
  EXPECT_EQ(auto_config.provider->kx_groups[1]->debug_name(), "RealityX25519Group");

  // A key that decodes to 3 bytes is refused when building too, not only by
  // validate_reality_options.
  o.public_key = "AAAA";
  auto refused = build_reality_client_config(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TlsTransportError::Kind::InvalidRealityConfig);
}

}  // namespace
}  // namespace quorb::tls
