/*
 * Checks the checksum and secure-memory helpers. CRC-32 is tested against a known value and the
 * oracle, including resuming from an earlier CRC, and FNV-1a 32 against known values.
 * Constant-time comparison is tested with length mismatches and empty inputs, and random fill and
 * cleanse must visibly change a buffer.
 */
#include "crypto/checksum.h"
#include "crypto/secure.h"

#include <gtest/gtest.h>

#include "oracle.h"

namespace quorb::crypto {
namespace {

TEST(Checksum, Crc32MatchesZlib) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  const Bytes data = test::pattern(1000);
  // The oracle prints the CRC in hex, so it is parsed in base 16.
  const std::uint32_t want = static_cast<std::uint32_t>(std::stoul(test::oracle({"crc32", "pat:1000"}), nullptr, 16));
  EXPECT_EQ(crc32(data), want);
  // Passing the CRC of the first 12 bytes as the start value continues the checksum, so split
  // input must match the one-shot result.
  EXPECT_EQ(crc32(ByteView(data).subspan(12), crc32(ByteView(data).first(12))), want);
}

TEST(Checksum, Fnv1a32KnownValues) {
  EXPECT_EQ(fnv1a32({}), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32(as_bytes("a")), 0xe40c292cu);
  EXPECT_EQ(fnv1a32(as_bytes("foobar")), 0xbf9cf968u);
}

TEST(Secure, ConstantTimeEqual) {
  const Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4};
  EXPECT_TRUE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  // Unequal lengths compare unequal even when the shorter input is a prefix.
  EXPECT_FALSE(constant_time_equal(a, ByteView(b).first(2)));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(Secure, RandomBytesAndCleanse) {
  auto a = random_array<32>();
  auto b = random_array<32>();
  EXPECT_NE(a, b);
  Bytes big(100000, 0);
  random_bytes(big);
  // A 100000-byte random fill that stays all zero is practically impossible, so this fails only if
  // random_bytes wrote nothing.
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<std::ptrdiff_t>(big.size()));
  cleanse(big);
  EXPECT_EQ(std::count(big.begin(), big.end(), 0), static_cast<std::ptrdiff_t>(big.size()));
}

}  // namespace
}  // namespace quorb::crypto
