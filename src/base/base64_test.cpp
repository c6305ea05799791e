/*
 * Checks both encoders and the strict decoder against fixed texts, round trips and malformed
 * input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace crv::base {
namespace {

TEST(Base64Test, StandardRoundTrip) {
  // The last row gives its length because the bytes contain a zero, which would otherwise end the
  // string; its text uses both "+" and "/".
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00\x01", 5), "+/+/AAE="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto decoded = Base64Decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Seven lengths in a row cover every remainder modulo 3, and the last one includes all 256 byte
  // values.
  for (std::size_t n = 250; n <= 256; ++n) {
    auto decoded = Base64Decode(Base64Encode(bytes.substr(0, n)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes.substr(0, n));
  }
}

TEST(Base64Test, DecodeRefusesWhatIsNotThePaddedStandardForm) {
  // Texts of four or eight characters pass the length check and must fail on a character:
  // "Zm9vYmF\n" fails at byte 7, its newline.
  const char* bad[] = {
      "Zg",         // padding missing
      "Zg=",        // length not a multiple of four
      "Z===",       // too much padding
      "Zm9v-_8=",   // URL-safe alphabet
      "Zm9v YmFy",  // white space
      "Zg==Zg==",   // padding in the middle
      "=Zm9",       // padding at the start
      "Zm9vYmF\n", "not base64!",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Base64Decode(text));
  }
}

TEST(Base64Test, URLSafeIsUnpadded) {
  // These 24 bits split into 62, 63, 62, 63, the two places where the alphabets differ.
  EXPECT_EQ(Base64URLEncode(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(Base64URLEncode(std::string(32, '\xff')).size(), 43u);
}

}  // namespace
}  // namespace crv::base
