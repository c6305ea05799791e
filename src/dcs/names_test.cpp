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
      {"tab\there", true},  // other control characters are not refused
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
