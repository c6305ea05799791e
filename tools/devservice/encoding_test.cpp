/*
 * Pins the text encodings with fixed inputs and outputs, including the malformed ones a decoder
 * has to refuse. The SHA-256 helpers are checked here too, against known digests.
 */
#include "encoding.h"

#include <gtest/gtest.h>

#include "sha256.h"

namespace crv::devservice {
namespace {

TEST(Encoding, UrlDecodeComponent) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"ABCD-EFGH", "ABCD-EFGH"}, {"a+b", "a b"},  {"%41%2b%2F", "A+/"},
      {"%", std::nullopt},        {"%4", std::nullopt}, {"%zz", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecodeComponent(c.in), c.out) << c.in;
}

TEST(Encoding, ParseQueryKeepsLastValueAndSkipsBrokenPairs) {
  // One string covers an escape, a repeated name, a broken escape, an empty pair between two "&"
  // and a name without "=".
  auto q = ParseQuery("code=AB%2DC&x=1&x=2&bad=%zz&&flag");
  EXPECT_EQ(q["code"], "AB-C");
  EXPECT_EQ(q["x"], "2");
  // Uses contains because operator[] would insert the missing name.
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_EQ(q["flag"], "");
}

TEST(Encoding, ParseInt64IsStrict) {
  EXPECT_EQ(ParseInt64("0"), 0);
  EXPECT_EQ(ParseInt64("-12"), -12);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  // 9223372036854775808 is one above the largest 64-bit value, so it must fail instead of
  // wrapping.
  for (const char* bad : {"", "+1", "1a", " 1", "9223372036854775808", "0x10"}) {
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
  }
}

TEST(Encoding, Base64) {
  EXPECT_EQ(Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(Base64Decode("aGVsbG8"), "hello");
  // The length is given explicitly since the expected text starts with a zero byte, which would
  // end a C string.
  EXPECT_EQ(Base64Decode("AP8="), std::string("\x00\xff", 2));
  EXPECT_FALSE(Base64Decode("a$==").has_value());
  EXPECT_EQ(Base64UrlEncode(std::string("\xfb\xff", 2)), "-_8");
}

TEST(Encoding, TokensAreUrlSafe43Characters) {
  std::string token = RandomToken();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, RandomToken());
  EXPECT_TRUE(IsSha256Hex(Sha256Hex(token)));
}

TEST(Encoding, Sha256Hex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Right length but upper case: only lower-case digests count, which keeps one spelling per hash.
  EXPECT_FALSE(IsSha256Hex(std::string(64, 'A')));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a')));
}

}  // namespace
}  // namespace crv::devservice
