#include "dcs/names.h"

#include <gtest/gtest.h>

#include <string>

namespace crv::dcs {
namespace {

std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(ValidNameTest, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"A-10C_2 Desert", true},
      {"COM0", true},
      {"CONSOLE", true},
      {"COM10", true},
      {"CON_x", true},
      {"CON x.txt", true},
      {"LPT0.dds", true},
      {"Über Grün", true},
      {Repeat("a", 120), true},
      {Repeat("a", 121), false},
      {Repeat("é", 60), true},  // 120 bytes
      {Repeat("é", 61), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"trailing.", false},
      {"trailing ", false},
      {" leading", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {std::string("a\0b", 3), false},
      {"aux", false},
      {"Nul.lua", false},
      {"con", false},
      {"Con.txt", false},
      {"LPT1.dds", false},
      {"com9", false},
      {"PRN.a.b", false},
      {"\xC5\xBF", true},     // long s alone
      {"aux\xC4\xB1", true},  // upper-cases to AUXI
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidName(c.name), c.valid);
  }
}

// What Windows cannot write or opens as a device, next to names that only look like it.
TEST(ValidNameTest, ControlCharactersAndEveryDeviceName) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"tab\there", false},
      {"line\nfeed", false},
      {"carriage\rreturn", false},
      {"\x01start", false},
      {"end\x1F", false},
      {"del\x7F", false},
      {"nel\xC2\x85", false},  // U+0085, a line end to some programs
      {"c1\xC2\x80", false},   // U+0080
      {"c1\xC2\x9F", false},   // U+009F
      {"COM\xC2\xB9", false},  // COM with superscript one
      {"com\xC2\xB2", false},
      {"Com\xC2\xB3.dds", false},
      {"LPT\xC2\xB9", false},
      {"lpt\xC2\xB2.lua", false},
      {"LPT\xC2\xB3", false},
      {"CONIN$", false},
      {"conin$", false},
      {"CONOUT$", false},
      {"conout$.txt", false},
      {"ConOut$.a.b", false},
      {"nbsp\xC2\xA0x", true},    // U+00A0 follows the C1 range
      {"COM\xC2\xB9x", true},     // the device name is the whole part before the dot
      {"COM\xC2\xB4", true},      // U+00B4, an acute accent, is no digit
      {"COM\xE2\x81\xB4", true},  // superscript four: Windows maps only 1, 2 and 3
      {"LPT\xC2\xB9\xC2\xB9", true},
      {"COM10", true},
      {"CONINX", true},
      {"CONIN", true},
      {"CONOUT", true},
      {"CONIN$x", true},
      {"x.CONIN$", true},
      {"Caf\xC3\xA9", true},        // Café
      {"\xE2\x82\xAC sign", true},  // the euro sign is U+20AC, not C1's U+0080
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidName(c.name), c.valid);
  }
}

TEST(IsDescriptionNameTest, FoldsCaseTheUnicodeWay) {
  struct Case {
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"description.lua", true},
      {"DESCRIPTION.LUA", true},
      {"Description.Lua", true},
      {"de\xC5\xBF"
       "cription.lua",
       true},                             // long s folds to s
      {"descr\xC4\xB0ption.lua", false},  // capital I with dot folds to no plain i
      {"description.lua ", false},
      {"description.luac", false},
      {"description", false},
      {"sub/description.lua", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDescriptionName(c.name), c.match);
  }
}

}  // namespace
}  // namespace crv::dcs
