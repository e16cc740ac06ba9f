#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"

#include <gtest/gtest.h>

#include "oracle.h"

namespace quorb::crypto {
namespace {

using test::oracle;
using test::pattern;
using test::unhex;

struct HashCase {
  HashAlg alg;
  const char* name;  // the oracle's name
};

const HashCase kHashes[] = {
    {HashAlg::Md5, "md5"},           {HashAlg::Sha1, "sha1"},          {HashAlg::Sha224, "sha224"},
    {HashAlg::Sha256, "sha256"},     {HashAlg::Sha384, "sha384"},      {HashAlg::Sha512, "sha512"},
    {HashAlg::Sha3_256, "sha3-256"}, {HashAlg::Sha3_512, "sha3-512"},
};

// Names the case in test listings (instead of its raw bytes).
void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class HashTest : public ::testing::TestWithParam<HashCase> {};

// One-shot and incremental digests of a multi-block input against noble; the
// forked hasher continues independently of the original.
TEST_P(HashTest, MatchesNobleOneShotAndIncremental) {
  const auto [alg, name] = GetParam();
  const Bytes data = pattern(1000);
  const std::string want = oracle({"hash", name, "pat:1000"});
  EXPECT_EQ(hex_encode(hash(alg, data)), want);
  EXPECT_EQ(hash(alg, data).size(), digest_size(alg));

  Hasher h(alg);
  h.update(ByteView(data).first(300));
  Hasher fork = h;
  h.update(ByteView(data).subspan(300));
  EXPECT_EQ(hex_encode(h.finish()), want);
  fork.update(ByteView(data).subspan(300, 1));
  EXPECT_EQ(hex_encode(fork.finish()), hex_encode(hash(alg, ByteView(data).first(301))));
  // After finish the hasher starts over.
  h.update(data);
  EXPECT_EQ(hex_encode(h.finish()), want);
}

// HMAC with keys shorter than the block, exactly one block (64 or 136 bytes
// for some hashes) and longer (hashed first).
TEST_P(HashTest, HmacMatchesNoble) {
  const auto [alg, name] = GetParam();
  for (std::size_t key_len : {std::size_t{20}, std::size_t{64}, std::size_t{136}, std::size_t{200}}) {
    const Bytes key = pattern(key_len);
    const std::string want = oracle({"hmac", name, "pat:" + std::to_string(key_len), "pat:777"});
    EXPECT_EQ(hex_encode(hmac(alg, key, pattern(777))), want) << key_len;
    Hmac h(alg, key);
    const Bytes data = pattern(777);
    h.update(ByteView(data).first(100));
    h.update(ByteView(data).subspan(100));
    EXPECT_EQ(hex_encode(h.finish()), want);
  }
}

INSTANTIATE_TEST_SUITE_P(All, HashTest, ::testing::ValuesIn(kHashes),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::erase(n, '-');
                           return n;
                         });

// Chains of HMACs that use the level below as their hash, with short keys,
// a key longer than the block, and one to four levels.
TEST(NestedHmac, MatchesNobleChains) {
  const std::vector<std::vector<std::string>> chains = {
      {"564d6573732041454144204b4446"},
      {"564d6573732041454144204b4446", "414553204175746820494420456e6372797074696f6e"},
      {"564d6573732041454144204b4446", "01", "pat:16", "pat:8"},
      {"pat:100", "pat:65"},
  };
  for (const auto& keys : chains) {
    std::vector<Bytes> key_bytes;
    for (const auto& k : keys) key_bytes.push_back(k.starts_with("pat:") ? pattern(std::stoul(k.substr(4))) : unhex(k));
    std::vector<ByteView> views(key_bytes.begin(), key_bytes.end());
    std::vector<std::string> args = {"nested-hmac", "pat:16"};
    args.insert(args.end(), keys.begin(), keys.end());
    EXPECT_EQ(hex_encode(nested_hmac(HashAlg::Sha256, views, pattern(16))), oracle(args)) << keys.size();
  }
  // No key at all is the base hash.
  EXPECT_EQ(nested_hmac(HashAlg::Sha256, {}, pattern(5)), hash(HashAlg::Sha256, pattern(5)));
}

// RFC 5869 appendix A, test cases 1 and 4.
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    HashAlg alg;
    std::size_t ikm_len;
    const char* prk;
    const char* okm;
  } cases[] = {
      {HashAlg::Sha256, 22, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {HashAlg::Sha1, 11, "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
  };
  const Bytes salt = unhex("000102030405060708090a0b0c");
  const Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
  for (const auto& c : cases) {
    const Bytes ikm(c.ikm_len, 0x0b);
    EXPECT_EQ(hex_encode(hkdf_extract(c.alg, salt, ikm)), c.prk);
    Bytes okm(42);
    ASSERT_TRUE(hkdf(c.alg, salt, ikm, info, okm));
    EXPECT_EQ(hex_encode(okm), c.okm);
  }
}

// SHA-384 (no RFC vector) against noble, with an empty salt and an output of
// several blocks; and the 255-block limit.
TEST(Hkdf, Sha384MatchesNobleAndLimitsOutput) {
  Bytes okm(100);
  ASSERT_TRUE(hkdf(HashAlg::Sha384, {}, pattern(40), pattern(9), okm));
  EXPECT_EQ(hex_encode(okm), oracle({"hkdf", "sha384", "", "pat:40", "pat:9", "100"}));

  const Digest prk = hkdf_extract(HashAlg::Sha1, pattern(3), pattern(16));
  Bytes max(255 * 20), over(255 * 20 + 1);
  EXPECT_TRUE(hkdf_expand(HashAlg::Sha1, prk, {}, max));
  auto r = hkdf_expand(HashAlg::Sha1, prk, {}, over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CryptoErrorKind::InvalidArgument);
}

// EVP_BytesToKey as `openssl enc -md md5 -nosalt -P` prints it, for the 16,
// 24 and 32-byte keys of the AES sizes.
TEST(EvpBytesToKey, MatchesOpensslEnc) {
  for (const auto& [bits, len] : {std::pair{"128", 16}, {"192", 24}, {"256", 32}}) {
    const std::string out = test::run(std::string("openssl enc -aes-") + bits +
                                      "-cbc -md md5 -nosalt -P -pass pass:'p@ss w0rd' </dev/null");
    const auto at = out.find("key=");
    ASSERT_NE(at, std::string::npos) << out;
    const Bytes want = unhex(out.substr(at + 4, 2 * static_cast<std::size_t>(len)));
    Bytes key(static_cast<std::size_t>(len));
    evp_bytes_to_key_md5(as_bytes("p@ss w0rd"), key);
    EXPECT_EQ(key, want) << bits;
  }
}

}  // namespace
}  // namespace quorb::crypto
