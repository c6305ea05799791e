/*
 * Tests the page in two ways: the assembly on small templates with known results, and the real
 * page as it is served. The checks on the real page search its text for what must or must not be
 * there, and decode the inline logo to read its size from the PNG header.
 */
#include "ui/page.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace crv::ui {
namespace {

// Stepping by one byte rather than by the length of the match counts overlapping matches too.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PageTest, AssembleFillsOnlyTheTemplatesMarkers) {
  const struct {
    std::string html, css, js, want;
  } cases[] = {
      {"<style>@CSS@</style><script>@JS@</script>", "a{}", "f()", "<style>a{}</style><script>f()</script>"},
      {"@JS@@CSS@", "@JS@", "@CSS@", "@CSS@@JS@"},  // markers inside inserted texts stay
      {"a@b @CSS x@ @UNKNOWN@", "c", "j", "a@b @CSS x@ @UNKNOWN@"},
      {"trailing @", "", "", "trailing @"},
      {"<img src=\"@LOGO@\">", "", "", "<img src=\"data:image/png;base64,AQID\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    // The logo bytes 1, 2 and 3 are "AQID" in Base64, which the last case expects.
    EXPECT_EQ(assemblePage(c.html, c.css, c.js, "\x01\x02\x03"), c.want);
  }
}

TEST(PageTest, TheServedPageIsOneSelfContainedDocument) {
  const std::string& page = Page();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << page.substr(0, 40);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width"), std::string::npos);
  EXPECT_NE(page.find("<title>Corvane Livery Agent</title>"), std::string::npos);
  // Inserted texts are not filled, so a marker inside the style sheet or script would survive and
  // fail here too.
  for (const std::string marker : {"@CSS@", "@JS@", "@LOGO@"}) {
    EXPECT_EQ(page.find(marker), std::string::npos) << marker;
  }
  // The style sheet and the script must not end their element early.
  EXPECT_EQ(Count(page, "</style"), 1u);
  EXPECT_EQ(Count(page, "</script"), 1u);
  EXPECT_EQ(Count(page, "<script"), 1u);
  // Nothing is loaded from elsewhere: no source or link address but the data address.
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);
  EXPECT_EQ(page.find("href=\"http"), std::string::npos);
  // Stopping the agent is the tray's business, never the page's.
  EXPECT_EQ(page.find("/api/quit"), std::string::npos);
}

TEST(PageTest, TheLogoIsA64By64PngDataAddress) {
  const std::string& page = Page();
  const std::string prefix = "src=\"data:image/png;base64,";
  const auto start = page.find(prefix);
  // Must stop the test here: adding to npos would wrap round to a meaningless offset.
  ASSERT_NE(start, std::string::npos);
  const auto from = start + prefix.size();
  auto png = base::Base64Decode(page.substr(from, page.find('"', from) - from));
  ASSERT_TRUE(png) << png.error().text();
  // The reads below reach byte 16 + 8 = 24.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  // Width and height follow the chunk type as four bytes each, highest first, and 0x40 is 64. The
  // explicit length is needed because the text begins with a zero byte.
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8)) << "64 by 64";
}

}  // namespace
}  // namespace crv::ui
