#include <gtest/gtest.h>

#include "base/path.h"
#include "base/posixpath.h"
#include "base/winpath.h"

namespace crv::base {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

TEST(WinPathTest, Clean) {
  const CleanCase cases[] = {
      {"D:/Games//DCS.openbeta\\", "D:\\Games\\DCS.openbeta"},
      {"d:\\games\\dcs.openbeta", "d:\\games\\dcs.openbeta"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:\\..\\x", "C:\\x"},
      {"C:", "C:."},
      {"", "."},
      {".", "."},
      {"./a/./b/", "a\\b"},
      {"a/b/../c", "a\\c"},
      {"a\\..\\..", ".."},
      {"..\\a", "..\\a"},
      {"../../a/..", "..\\.."},
      {"/a//b", "\\a\\b"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/x/../", "\\\\server\\share\\"},
      {"\\\\server\\share\\Saved Games\\.\\DCS", "\\\\server\\share\\Saved Games\\DCS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(winpath::Clean(c.in), c.want);
  }
}

TEST(WinPathTest, DirKeyFoldsCaseWithUnicodeSimpleLowerCase) {
  EXPECT_EQ(winpath::DirKey("D:/Games//DCS.openbeta\\"), "d:\\games\\dcs.openbeta");
  EXPECT_EQ(winpath::DirKey("D:/Games//DCS.openbeta\\"), winpath::DirKey("d:\\games\\dcs.openbeta"));
  EXPECT_EQ(winpath::DirKey("C:\\Users\\ÄÖÜ\\Straße"), "c:\\users\\äöü\\straße");
  EXPECT_EQ(winpath::DirKey("C:\\ΣΊΣΥΦΟΣ\\Дом"), "c:\\σίσυφοσ\\дом");
  EXPECT_NE(winpath::DirKey("C:\\DCS"), winpath::DirKey("C:\\DCS.openbeta"));
}

TEST(WinPathTest, JoinAndIsAbs) {
  EXPECT_EQ(winpath::Join({"C:\\Users\\me\\AppData\\Local", "Corvane", "CRV"}),
            "C:\\Users\\me\\AppData\\Local\\Corvane\\CRV");
  EXPECT_EQ(winpath::Join({"", ".config", "crv"}), ".config\\crv");
  EXPECT_EQ(winpath::Join({"C:", "x"}), "C:x");
  EXPECT_EQ(winpath::Join({"C:/a/", "", "/b"}), "C:\\a\\b");
  EXPECT_EQ(winpath::Join({"", ""}), "");

  EXPECT_TRUE(winpath::IsAbs("C:\\x"));
  EXPECT_TRUE(winpath::IsAbs("c:/x"));
  EXPECT_TRUE(winpath::IsAbs("\\\\server\\share\\x"));
  EXPECT_FALSE(winpath::IsAbs("\\x"));
  EXPECT_FALSE(winpath::IsAbs("C:x"));
  EXPECT_FALSE(winpath::IsAbs("x\\y"));
}

TEST(WinPathTest, VolumeNameLength) {
  EXPECT_EQ(winpath::VolumeNameLength("C:\\x"), 2u);
  EXPECT_EQ(winpath::VolumeNameLength("\\\\host\\share\\x"), 12u);
  EXPECT_EQ(winpath::VolumeNameLength("\\\\host"), 0u);
  EXPECT_EQ(winpath::VolumeNameLength("\\\\\\x"), 0u);
  EXPECT_EQ(winpath::VolumeNameLength("1:\\x"), 0u);
}

TEST(PosixPathTest, Clean) {
  const CleanCase cases[] = {
      {"", "."},          {"/", "/"},       {"//a//b/", "/a/b"}, {"a/../..", ".."},
      {"/../a", "/a"},    {"./", "."},      {"a/./b/.", "a/b"},  {"a/b/../../c", "c"},
      {"../a/../b", "../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(posixpath::Clean(c.in), c.want);
  }
  EXPECT_EQ(posixpath::Join({"/home/me", ".config", "crv"}), "/home/me/.config/crv");
  EXPECT_EQ(posixpath::DirKey("/Games//DCS/"), "/Games/DCS");
  EXPECT_NE(posixpath::DirKey("/games/dcs"), posixpath::DirKey("/Games/DCS"));
}

TEST(NativePathTest, DirAndBase) {
  const std::string root = path::kSeparator == '\\' ? "C:\\" : "/";
  const std::string games = path::Join(root, "Games", "DCS");
  EXPECT_EQ(path::Base(games), "DCS");
  EXPECT_EQ(path::Dir(games), path::Join(root, "Games"));
  EXPECT_EQ(path::Dir(path::Join(root, "x")), root);
  EXPECT_EQ(path::Dir("file.txt"), ".");
  EXPECT_EQ(path::Base(""), ".");
  EXPECT_EQ(path::ToSlash(path::FromSlash("a/b/c.dds")), "a/b/c.dds");
}

}  // namespace
}  // namespace crv::base
