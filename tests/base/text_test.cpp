// ASCII case folding and Unicode white-space trimming of names and words.
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/utf8.h"

namespace quorb {
namespace {

// Only A to Z fold: bytes of other letters (UTF-8 Ä, the Latin-1 capital I
// with dot a Turkish locale would fold to) stay as they are.
TEST(Text, AsciiCaseTouchesOnlyAToZ) {
  EXPECT_EQ(ascii_lower("WebSocket-Key"), "websocket-key");
  EXPECT_EQ(ascii_lower("\xC3\x84Z\xDD@[`{"), "\xC3\x84z\xDD@[`{");
  EXPECT_TRUE(ascii_iequal("Upgrade", "uPGRADE"));
  EXPECT_FALSE(ascii_iequal("Upgrade", "Upgrades"));
  EXPECT_FALSE(ascii_iequal("I", "\xFD"));
  EXPECT_FALSE(ascii_iequal("@", "`"));
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\n\v\f\rtls\r\n", "tls"},
      {"\xC2\xA0" "aes-128-gcm\xE3\x80\x80", "aes-128-gcm"},  // no-break space, ideographic space
      {"\xE2\x80\x83x y\xE2\x81\x9F", "x y"},                 // em space, medium mathematical space
      {"\xC2\xA0", ""},
      {"a\xC2", "a\xC2"},  // a cut-off sequence is not white space
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

// Unsigned decimals as 16-bit values: the fault of each bad text, a stray
// byte reported even past an overflow.
TEST(Text, ParsesUnsignedDecimals) {
  struct Case {
    const char* in;
    std::expected<std::uint16_t, DecimalFault> want;
  } cases[] = {
      {"0", 0},
      {"+007", 7},
      {"65535", 65535},
      {"", std::unexpected(DecimalFault::Empty)},
      {"+", std::unexpected(DecimalFault::InvalidDigit)},
      {"++1", std::unexpected(DecimalFault::InvalidDigit)},
      {"-1", std::unexpected(DecimalFault::InvalidDigit)},
      {" 1", std::unexpected(DecimalFault::InvalidDigit)},
      {"65536", std::unexpected(DecimalFault::Overflow)},
      {"9999999999999999999999", std::unexpected(DecimalFault::Overflow)},
      {"99999x", std::unexpected(DecimalFault::InvalidDigit)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal<std::uint16_t>(c.in), c.want) << c.in;
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::unexpected(DecimalFault::Overflow));
  EXPECT_EQ(decimal_fault_text(DecimalFault::Overflow), "number too large to fit in target type");
}

}  // namespace
}  // namespace quorb
