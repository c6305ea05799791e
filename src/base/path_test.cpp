/*
 * Checks the Windows rules, the POSIX rules and the native rules of the build, mostly with tables
 * of inputs and expected texts. The Windows and POSIX functions are called by their own
 * namespaces, so one build tests both sets. The native test goes through base::path instead and
 * must hold under either set. Each table loop names its input in a trace, so a failure tells which
 * row broke.
 */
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

// The rows pin how far ".." may climb: it is dropped at a root ("C:\\..\\x" gives "C:\\x") but
// kept at the front of a relative path. "C:" becomes "C:." because a drive without a separator
// means the current folder of that drive, not its root. A share keeps a final separator only when
// the input had something after the share name.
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

// The key lowers one code point at a time, without looking at its neighbours. That is why the last
// letter of the Greek word becomes the ordinary small sigma rather than the word-final form, and
// why ß stays a single letter.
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
  // No separator may be put after a bare drive: "C:\\x" would name a file in the root, "C:x" one
  // in the drive's current folder.
  EXPECT_EQ(winpath::Join({"C:", "x"}), "C:x");
  EXPECT_EQ(winpath::Join({"C:/a/", "", "/b"}), "C:\\a\\b");
  // Joining nothing gives an empty text, not the "." that Clean gives for an empty path.
  EXPECT_EQ(winpath::Join({"", ""}), "");

  EXPECT_TRUE(winpath::IsAbs("C:\\x"));
  EXPECT_TRUE(winpath::IsAbs("c:/x"));
  EXPECT_TRUE(winpath::IsAbs("\\\\server\\share\\x"));
  // A path needs both a volume and a root to be absolute. "\\x" lacks the drive, and "C:x" lacks
  // the root.
  EXPECT_FALSE(winpath::IsAbs("\\x"));
  EXPECT_FALSE(winpath::IsAbs("C:x"));
  EXPECT_FALSE(winpath::IsAbs("x\\y"));
}

TEST(WinPathTest, VolumeNameLength) {
  EXPECT_EQ(winpath::VolumeNameLength("C:\\x"), 2u);
  // The volume of a share covers both names: 2 separators, 4 letters of host, 1 separator and 5
  // letters of share make 12. Without a share name there is no volume, hence 0 for "\\\\host".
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
  // Picks a root that is absolute under the rules of this build, so the expectations below can be
  // shared.
  const std::string root = path::kSeparator == '\\' ? "C:\\" : "/";
  const std::string games = path::Join(root, "Games", "DCS");
  EXPECT_EQ(path::Base(games), "DCS");
  EXPECT_EQ(path::Dir(games), path::Join(root, "Games"));
  // The parent of an entry directly below the root is the root with its separator, "C:\\" or "/",
  // not an empty text or a bare drive.
  EXPECT_EQ(path::Dir(path::Join(root, "x")), root);
  EXPECT_EQ(path::Dir("file.txt"), ".");
  EXPECT_EQ(path::Base(""), ".");
  EXPECT_EQ(path::ToSlash(path::FromSlash("a/b/c.dds")), "a/b/c.dds");
}

}  // namespace
}  // namespace crv::base

namespace crv::base {
namespace {

using RelFn = std::optional<std::string> (*)(std::string_view, std::string_view);

// Each row carries the function it tests, so Windows and POSIX cases share one table and one loop.
struct RelCase {
  RelFn rel;
  const char* base;
  const char* target;
  const char* want;  // nullptr: no relative path
};

TEST(PathTest, Rel) {
  const RelFn win = winpath::Rel, posix = posixpath::Rel;
  const RelCase cases[] = {
      {win, "C:\\X", "C:\\X", "."},
      {win, "C:\\X", "c:\\x\\", "."},
      {win, "C:\\X", "C:\\X\\a\\b", "a\\b"},
      {win, "C:\\X", "c:/x/A/b", "A\\b"},
      {win, "C:\\X", "C:\\Y\\Z", "..\\Y\\Z"},
      {win, "C:\\X", "C:\\X\\..\\Y", "..\\Y"},
      {win, "C:\\X\\a", "C:\\X", ".."},
      {win, "C:\\X\\a\\b", "C:\\X\\c", "..\\..\\c"},
      {win, "C:\\X", "D:\\X", nullptr},
      {win, "C:\\X", "X", nullptr},
      {win, "X", "C:\\X", nullptr},
      {win, "a", "a\\b", "b"},
      {win, ".", "a", "a"},
      {win, "..", "a", nullptr},
      {win, "\\\\srv\\share", "\\\\SRV\\Share\\dir", "dir"},
      {win, "\\\\srv\\share\\a", "\\\\srv\\other\\a", nullptr},
      {win, "C:\\Ünï", "c:\\ünÏ\\x", "x"},
      {posix, "/x", "/x/", "."},
      {posix, "/x", "/x/a/b", "a/b"},
      {posix, "/x", "/X/a", "../X/a"},
      {posix, "/x/a", "/x", ".."},
      {posix, "/x", "/y/../x/z", "z"},
      {posix, "/x", "x", nullptr},
      {posix, "..", "a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
    const auto got = c.rel(c.base, c.target);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when `got` does
      // hold a value, so the dereference is valid there.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // ASSERT rather than EXPECT: it leaves the test before the next line would dereference an
      // empty optional.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace crv::base
