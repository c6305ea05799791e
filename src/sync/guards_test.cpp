/*
 * Exercises the guards on temporary folders, mostly through a FaultFileSystem that can treat a
 * real folder as a link or make a chosen operation fail, so that refusals and disk errors can be
 * produced at will. One test makes a real symbolic link and skips itself where that is not
 * possible. Several tests look at the kind of the error as well, to tell a refused path from a
 * failure of the file system.
 */
#include "sync/guards.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/fs_links.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace crv::sync {
namespace {

using testing::FaultFileSystem;
using testing::TempDir;

TEST(PathGuardsTest, UnsafePathIsRecognisedThroughWrapping) {
  const Error e = errUnsafePath().Wrap("textures/a.dds");
  EXPECT_TRUE(IsUnsafePath(e));
  EXPECT_EQ(e.text(), "textures/a.dds: unsafe path (symlink/junction or outside livery folder)");
  // Recognition goes by the kind and not by the text: an Error with the same words but without
  // kUnsafePath does not count.
  EXPECT_FALSE(IsUnsafePath(Error("unsafe path (symlink/junction or outside livery folder)")));
}

TEST(PathGuardsTest, InsideDir) {
  TempDir tmp;
  const std::string base = tmp.Join("X");
  // "X/../Y" and "X/.." start with the base's text yet leave it once the dots are resolved, and
  // "Xa" only shares its first letters, so a plain prefix comparison would get all three wrong.
  struct Case {
    std::string target;
    bool inside;
  } cases[] = {
      {base, true},
      {tmp.Join("X/a/b"), true},
      {tmp.Join("X/a/../b"), true},
      {tmp.Join("Y/Z"), false},
      {tmp.Join("X/../Y"), false},
      {tmp.Join("X/.."), false},
      {tmp.Join("Xa"), false},
      {"relative", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(insideDir(base, c.target), c.inside);
  }
}

TEST(PathGuardsTest, AssertNoLinks) {
  TempDir tmp;
  FaultFileSystem fs;
  tmp.WriteFile("root/Liveries/F-16C_50/Blue/description.lua", "x");
  tmp.WriteFile("root/Liveries/F-16C_50/file", "x");
  tmp.WriteFile("root/Liveries/jet/Red/description.lua", "x");
  // "jet" is an ordinary folder on disk; from here on the fault file system reports it as a link.
  fs.MarkLink(tmp.Join("root/Liveries/jet"));
  const std::string root = tmp.Join("root");
  // A missing element ends the walk with success, as at "New". "jet/Red" fails already at "jet",
  // and the last case shows that the base itself may not be a link either.
  struct Case {
    std::string base, target;
    bool ok;
  } cases[] = {
      {root, root, true},
      {tmp.Join("missing"), tmp.Join("missing"), true},
      {root, tmp.Join("root/Liveries/F-16C_50/Blue"), true},
      {root, tmp.Join("root/Liveries/F-16C_50/New/deeper"), true},
      {root, tmp.Join("other/x"), false},
      {root, tmp.Join("root/../other"), false},
      {root, tmp.Join("root/Liveries/F-16C_50/file"), false},
      {root, tmp.Join("root/Liveries/jet/Red"), false},
      {tmp.Join("root/Liveries/jet"), tmp.Join("root/Liveries/jet"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = assertNoLinks(fs, c.base, c.target);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(IsUnsafePath(r.error())) << r.error().text();
    }
  }
}

TEST(PathGuardsTest, AssertNoLinksPassesOtherFailuresOn) {
  TempDir tmp;
  FaultFileSystem fs;
  tmp.WriteFile("root/a/b", "x");
  // The walk looks up "root" first and then "a", where this failure meets it; only a not-found
  // error would be taken as a missing folder.
  fs.FailOn(testing::FsOp::kLstat, FaultFileSystem::Named("a"), "access denied");
  auto r = assertNoLinks(fs, tmp.Join("root"), tmp.Join("root/a"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsUnsafePath(r.error()));
  EXPECT_NE(r.error().text().find("access denied"), std::string::npos);
}

TEST(PathGuardsTest, RealLinkOnTheWayIsRefused) {
  TempDir tmp;
  tmp.WriteFile("root/inside/x", "x");
  if (auto made = platform::CreateSymlink(tmp.Join("root/inside"), tmp.Join("root/link"), true);
      !made) {
    GTEST_SKIP() << "symbolic links cannot be made here: " << made.error().text();
  }
  platform::FileSystem& fs = platform::RealFileSystem();
  // Even a link that points inside the base is refused.
  EXPECT_FALSE(assertNoLinks(fs, tmp.Join("root"), tmp.Join("root/link/sub")));
  EXPECT_FALSE(assertNoLinks(fs, tmp.Join("root/link"), tmp.Join("root/link")));
  auto joined = safeJoinOpt(fs, tmp.Join("root"), "link/x");
  ASSERT_FALSE(joined);
  EXPECT_TRUE(IsUnsafePath(joined.error()));
  // A link as the last element is left to the caller.
  EXPECT_TRUE(safeJoinOpt(fs, tmp.Join("root"), "link"));
  // The way is checked before anything is made, so the refusal leaves no created folder to undo
  // and nothing behind the link.
  auto made = mkdirChecked(fs, tmp.Join("root"), tmp.Join("root/link/new"));
  EXPECT_FALSE(made.result);
  EXPECT_TRUE(made.dirs.empty());
  EXPECT_FALSE(tmp.Exists("root/inside/new"));
}

TEST(PathGuardsTest, MkdirCheckedCreatesOutermostFirst) {
  TempDir tmp;
  FaultFileSystem fs;
  tmp.WriteFile("base/keep", "x");
  const std::string base = tmp.Join("base");
  auto made = mkdirChecked(fs, base, tmp.Join("base/A/B/C"));
  ASSERT_TRUE(made.result) << made.result.error().text();
  EXPECT_EQ(made.dirs, (std::vector<std::string>{tmp.Join("base/A"), tmp.Join("base/A/B"),
                                                 tmp.Join("base/A/B/C")}));
  // Again: nothing to create.
  auto again = mkdirChecked(fs, base, tmp.Join("base/A/B/C"));
  ASSERT_TRUE(again.result);
  EXPECT_TRUE(again.dirs.empty());
  // C goes first, then B, then A; taken the other way round, A would not be empty and would stay.
  removeCreated(fs, made.dirs);
  EXPECT_FALSE(tmp.Exists("base/A"));
  EXPECT_TRUE(tmp.Exists("base/keep"));
}

TEST(PathGuardsTest, MkdirCheckedReportsWhatItMadeOnFailure) {
  TempDir tmp;
  FaultFileSystem fs;
  tmp.WriteFile("base/keep", "x");
  // Only C fails, so A and B are already made by then and must be in the list.
  fs.FailOn(testing::FsOp::kMakeDir, FaultFileSystem::Named("C"), "disk full");
  auto made = mkdirChecked(fs, tmp.Join("base"), tmp.Join("base/A/B/C"));
  ASSERT_FALSE(made.result);
  EXPECT_EQ(made.dirs.size(), 2u);
  removeCreated(fs, made.dirs);
  EXPECT_FALSE(tmp.Exists("base/A"));

  // A missing base is never created.
  auto missing = mkdirChecked(fs, tmp.Join("nobase"), tmp.Join("nobase/A"));
  // The check before creation accepts a missing base; the failure comes from making "A" in a
  // parent that does not exist.
  EXPECT_FALSE(missing.result);
  EXPECT_TRUE(missing.dirs.empty());
  EXPECT_FALSE(tmp.Exists("nobase"));

  // A file where a folder must be.
  auto file = mkdirChecked(fs, tmp.Join("base"), tmp.Join("base/keep/x"));
  ASSERT_FALSE(file.result);
  EXPECT_TRUE(IsUnsafePath(file.result.error()));
}

TEST(PathGuardsTest, SafeJoinOpt) {
  TempDir tmp;
  FaultFileSystem fs;
  tmp.WriteFile("base/textures/a.dds", "x");
  tmp.WriteFile("base/junction/a.dds", "x");
  fs.MarkLink(tmp.Join("base/junction"));
  fs.MarkLink(tmp.Join("base/textures/a.dds"));
  const std::string base = tmp.Join("base");
  // "new/x.dds" passes because the look-ups stop at the missing "new". The refused paths other
  // than "junction/a.dds" fall to the text checks alone, before the disk is asked.
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {
      {"textures/x.dds", true},
      {"new/x.dds", true},
      {"description.lua", true},
      {"textures/a.dds", true},  // a link as the last element is the caller's to move away
      {"junction/a.dds", false},
      {"textures/../x.dds", false},
      {"textures\\x.dds", false},
      {"/x.dds", false},
      {"textures//x.dds", false},
      {"textures/", false},
      {"", false},
      {"./x.dds", false},
      {"a:b/x.dds", false},
      {"x.dds:stream", false},
      {"C:/x.dds", false},
      {"//server/share/x.dds", false},
      {"COM1/x.dds", false},
      {"textures/nul.txt", false},
      {"textures./x.dds", false},
      {"textures /x.dds", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = safeJoinOpt(fs, base, c.rel);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, base::path::Join(base, base::path::FromSlash(c.rel)));
    } else {
      EXPECT_TRUE(IsUnsafePath(r.error())) << r.error().text();
    }
  }
}

TEST(PathGuardsTest, OwnedOrEmpty) {
  TempDir tmp;
  FaultFileSystem fs;
  tmp.WriteFile("marker/.crv.json", "{}");
  // Ownership goes by the beginning of the name, so the temporary file counts as well as the
  // marker.
  tmp.WriteFile("marker/.crv.json.tmp", "{}");
  tmp.WriteFile("user/description.lua", "x");
  tmp.WriteFile("empty/.keep-parent", "");
  platform::RealFileSystem().RemoveFile(tmp.Join("empty/.keep-parent")).value();
  tmp.WriteFile("unreadable/x", "");
  // A listing that fails for a reason other than not-found must not pass for an empty folder.
  fs.FailOn(testing::FsOp::kReadDir, FaultFileSystem::Named("unreadable"), "access denied");
  EXPECT_TRUE(ownedOrEmpty(fs, tmp.Join("missing")));
  EXPECT_TRUE(ownedOrEmpty(fs, tmp.Join("empty")));
  EXPECT_TRUE(ownedOrEmpty(fs, tmp.Join("marker")));
  EXPECT_FALSE(ownedOrEmpty(fs, tmp.Join("user")));
  EXPECT_FALSE(ownedOrEmpty(fs, tmp.Join("unreadable")));
}

TEST(PathGuardsTest, SameDir) {
  TempDir tmp;
  platform::FileSystem& fs = platform::RealFileSystem();
  tmp.WriteFile("Blue/x", "");
  EXPECT_TRUE(sameDir(fs, tmp.Join("Blue"), tmp.Join("Blue/./") + "/"));
  EXPECT_FALSE(sameDir(fs, tmp.Join("Blue"), tmp.Join("Red")));
  // Two spellings of a missing folder compare by their folder key.
  EXPECT_TRUE(sameDir(fs, tmp.Join("gone/a"), tmp.Join("gone/x/../a")));
  // DirKey("A") is "a" only in a build that folds letter case, so the expected answer follows the
  // build.
  EXPECT_EQ(sameDir(fs, tmp.Join("gone"), tmp.Join("GONE")), base::path::DirKey("A") == "a");
  if (platform::CreateSymlink(tmp.Join("Blue"), tmp.Join("link"), true)) {
    // The look-up does not follow links, so the link counts as an object of its own, apart from
    // the folder it points to.
    EXPECT_FALSE(sameDir(fs, tmp.Join("Blue"), tmp.Join("link")));
  }
}

}  // namespace
}  // namespace crv::sync
