#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include "oracle.h"

namespace quorb::crypto {
namespace {

using test::pattern;

std::string openssl_dgst(const std::string& options, ByteView data) {
  test::TempFile file(data);
  const std::string line = test::run("openssl dgst " + options + " -r " + file.path());
  return line.substr(0, line.find(' '));
}

// Absorbs in uneven pieces that cross the rate.
template <class Sponge>
void absorb_in_pieces(Sponge& s, ByteView data) {
  for (std::size_t at = 0, step = 3; at < data.size(); at += step, step = step * 5 % 211 + 1) {
    s.absorb(data.subspan(at, std::min(step, data.size() - at)));
  }
}

// SHAKE output squeezed a few bytes at a time equals OpenSSL's one-shot
// output, for inputs around the rate of each function.
TEST(Keccak, ShakeSqueezedInPiecesMatchesOpenssl) {
  for (std::size_t n : {0, 135, 136, 137, 167, 168, 169, 1000}) {
    const Bytes data = pattern(n);
    Shake128 x128;
    absorb_in_pieces(x128, data);
    Bytes out128(500);
    for (std::size_t at = 0; at < out128.size(); at += 2) x128.squeeze(MutableByteView(out128).subspan(at, 2));
    EXPECT_EQ(hex_encode(out128), openssl_dgst("-shake128 -xoflen 500", data)) << n;

    Shake256 x256;
    absorb_in_pieces(x256, data);
    Bytes out256(500);
    for (std::size_t at = 0, step = 1; at < out256.size(); at += step, step = step % 150 + 37) {
      x256.squeeze(MutableByteView(out256).subspan(at, std::min(step, out256.size() - at)));
    }
    EXPECT_EQ(hex_encode(out256), openssl_dgst("-shake256 -xoflen 500", data)) << n;
  }
}

// Reading two bytes at a time, as a length mask does, against noble's
// incremental reader; one-shot forms and reset.
TEST(Keccak, TwoByteReadsMatchNoble) {
  std::vector<std::string> args = {"shake", "128", "pat:16"};
  for (int i = 0; i < 100; ++i) args.push_back("2");
  const std::string want = test::oracle(args);
  Shake128 mask;
  mask.absorb(pattern(16));
  std::string got;
  for (int i = 0; i < 100; ++i) {
    std::uint8_t two[2];
    mask.squeeze(two);
    got += hex_encode(two);
  }
  EXPECT_EQ(got, want);
  Bytes one_shot(200);
  shake128(pattern(16), one_shot);
  EXPECT_EQ(hex_encode(one_shot), want);
  mask.reset();
  mask.absorb(pattern(16));
  std::uint8_t first[2];
  mask.squeeze(first);
  EXPECT_EQ(hex_encode(first), want.substr(0, 4));
}

TEST(Keccak, Sha3MatchesOpenssl) {
  for (std::size_t n : {0, 71, 72, 73, 135, 136, 137, 2000}) {
    const Bytes data = pattern(n);
    EXPECT_EQ(hex_encode(sha3_256(data)), openssl_dgst("-sha3-256", data)) << n;
    Sha3_512 h;
    absorb_in_pieces(h, data);
    EXPECT_EQ(hex_encode(h.finish()), openssl_dgst("-sha3-512", data)) << n;
    // finish starts over
    h.absorb(data);
    EXPECT_EQ(h.finish(), sha3_512(data));
  }
}

}  // namespace
}  // namespace quorb::crypto
