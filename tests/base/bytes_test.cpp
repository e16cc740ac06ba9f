/*
 * Checks the byte helpers: big-endian put and load of 16, 32 and 64-bit values, hex decoding that
 * refuses odd length and non-hex characters, and base64 decoding under each alphabet and padding
 * mode, where every accepted text is encoded again to check the round trip.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace quorb {
namespace {

TEST(Bytes, BigEndianRoundTrip) {
  Bytes out;
  put_be16(out, 0x0102);
  put_be32(out, 0x03040506);
  put_be64(out, 0x0708090a0b0c0d0eULL);
  // The three puts append 2 + 4 + 8 = 14 bytes in order, so the hex is 28 digits and the loads
  // read at offsets 0, 2 and 6.
  EXPECT_EQ(hex_encode(out), "0102030405060708090a0b0c0d0e");
  EXPECT_EQ(load_be16(out.data()), 0x0102);
  EXPECT_EQ(load_be32(out.data() + 2), 0x03040506u);
  EXPECT_EQ(load_be64(out.data() + 6), 0x0708090a0b0c0d0eULL);
}

TEST(Bytes, HexDecodeRejectsBadInput) {
  // Upper- and lower-case hex digits both decode.
  EXPECT_EQ(*hex_decode("00FFaB"), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

struct B64Case {
  const char* text;
  Base64Alphabet alphabet;
  Base64Padding padding;
  const char* hex;  // nullptr: refused
};

TEST(Bytes, Base64Variants) {
  // Refused rows cover padding the mode forbids or lacks, a character from the other alphabet,
  // leftover bits that are not zero, too much padding and an inner space.
  const B64Case cases[] = {
      {"", Base64Alphabet::Standard, Base64Padding::Padded, ""},
      {"Zg==", Base64Alphabet::Standard, Base64Padding::Padded, "66"},
      {"Zg", Base64Alphabet::Standard, Base64Padding::Padded, nullptr},
      {"Zg", Base64Alphabet::Standard, Base64Padding::Unpadded, "66"},
      {"Zg==", Base64Alphabet::Standard, Base64Padding::Unpadded, nullptr},
      {"Zg==", Base64Alphabet::Standard, Base64Padding::Indifferent, "66"},
      {"Zm9v", Base64Alphabet::Standard, Base64Padding::Padded, "666f6f"},
      {"-_8", Base64Alphabet::UrlSafe, Base64Padding::Unpadded, "fbff"},
      {"+/8=", Base64Alphabet::Standard, Base64Padding::Padded, "fbff"},
      {"+/8=", Base64Alphabet::UrlSafe, Base64Padding::Padded, nullptr},
      {"Zh==", Base64Alphabet::Standard, Base64Padding::Padded, nullptr},  // trailing bits set
      {"Z===", Base64Alphabet::Standard, Base64Padding::Padded, nullptr},
      {"Zm 9v", Base64Alphabet::Standard, Base64Padding::Padded, nullptr},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text, c.alphabet, c.padding);
    if (c.hex == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(hex_encode(*got), c.hex) << c.text;
      // Encoding pads unless the row asked for unpadded input; the only Indifferent row decodes
      // "Zg==", so its padded encoding is compared with that literal.
      EXPECT_EQ(base64_encode(*got, c.alphabet, c.padding != Base64Padding::Unpadded),
                c.padding == Base64Padding::Indifferent ? std::string("Zg==") : std::string(c.text));
    }
  }
}

}  // namespace
}  // namespace quorb
