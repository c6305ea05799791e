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

}  // namespace
}  // namespace crv::base
