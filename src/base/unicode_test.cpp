#include "base/unicode.h"

#include <gtest/gtest.h>

namespace crv::base {
namespace {

TEST(UnicodeTest, SimpleLowerMapping) {
  const struct {
    char32_t in, want;
  } cases[] = {
      {U'A', U'a'},       {U'z', U'z'},       {U'1', U'1'},       {0x00C4, 0x00E4},  // Ä
      {0x03A3, 0x03C3},  // Σ maps to σ, never to the final ς
      {0x0130, 0x0069},  // İ: the simple mapping is plain i
      {0x1E9E, 0x00DF},  // ẞ
      {0x00DF, 0x00DF},  // ß has no simple lower case of its own
      {0x0410, 0x0430},  // Cyrillic А
      {0x2C6F, 0x0250},  // outside the common blocks
      {0xFF21, 0xFF41},  // fullwidth A
      {0x10400, 0x10428},  // Deseret, beyond the BMP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    EXPECT_EQ(SimpleLower(c.in), c.want);
  }
}

TEST(UnicodeTest, LowerKeepsBytesThatAreNotUtf8) {
  EXPECT_EQ(LowerUnicode("ÄB\xFFÖ"), "äb\xFFö");
  EXPECT_EQ(LowerAscii("ÄB"), "Äb");
  EXPECT_TRUE(EqualFoldAscii("Poll_Minutes", "poll_minutes"));
  EXPECT_FALSE(EqualFoldAscii("Épée", "épée"));
}

TEST(UnicodeTest, DecodeRejectsMalformedSequences) {
  const char* bad[] = {"\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\x80", "\xF5\x80\x80\x80"};
  for (const char* s : bad) {
    std::size_t len = 0;
    EXPECT_EQ(DecodeUtf8(s, 0, len), kReplacementChar) << s;
    EXPECT_EQ(len, 1u);
  }
  std::size_t len = 0;
  EXPECT_EQ(DecodeUtf8("\xF0\x9F\x98\x80", 0, len), 0x1F600u);
  EXPECT_EQ(len, 4u);
  std::string out;
  AppendUtf8(out, 0x1F600);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace crv::base
