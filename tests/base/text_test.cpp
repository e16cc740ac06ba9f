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

}  // namespace
}  // namespace quorb
