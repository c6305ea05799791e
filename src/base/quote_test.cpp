/*
 * Runs both escaping functions over tables of raw and expected text. The inputs spell special
 * characters as UTF-8 bytes, so each row shows just what the decoder receives.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace crv::base {
namespace {

TEST(QuoteTest, EscapesWhatCannotBeSeen) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://192.168.1.5", "\"http://192.168.1.5\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"Äpfel", "\"Äpfel\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"zw\xE2\x80\x8Bsp", "\"zw\\u200bsp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// In the row with 0x1b only that byte is escaped; "[31m" stays as plain text.
TEST(EscapeInvisibleTest, KeepsQuotesAndBackslashesAndBreaksNoLine) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Users\\\"me\"", "C:\\Users\\\"me\""},
      {"", ""},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
      {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "nel\\u0085ls\\u2028ps\\u2029"},
      {"Caf\xC3\xA9 COM\xC2\xB9", "Caf\xC3\xA9 COM\xC2\xB9"},
      {"bad\xFF", "bad\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeInvisible(c.in), c.want);
  }
}

}  // namespace
}  // namespace crv::base
