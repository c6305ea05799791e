/*
 * Exercises Trash on temporary folders through a FaultFileSystem, which can make chosen operations
 * fail. Fixed clocks make the dated folder names predictable. The tests go from the plain rename
 * to the fallback copy, then to the undoing of a copy that fails halfway, and end with the age
 * limit of Prune. Each test has its own TempDir, so none depends on another's files.
 */
#include "sync/trash.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace crv::sync {
namespace {

using namespace std::chrono_literals;
using testing::FaultFileSystem;
using testing::FsOp;
using testing::TempDir;

// Noon UTC, so that the local date is the same in every time zone from UTC-11 to UTC+11.
std::chrono::system_clock::time_point Noon(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m),
                                                           std::chrono::day(d)}) +
         12h;
}

// The variant "DCS" is the part that shows up in the trash path, right below the date.
dcs::Root RootAt(const TempDir& tmp) {
  return dcs::Root{"DCS", tmp.Join("DCS"), tmp.Join("DCS/Liveries")};
}

// Moving the same relative path three times under a frozen clock takes freeName through its three
// stages: the plain name, the stamped name and the numbered one.
TEST(TrashTest, MovesIntoTheDatedLayoutAndNeverReplaces) {
  TempDir tmp;
  FaultFileSystem fs;
  Trash trash(fs, tmp.Join("trash"), [] { return Noon(2025, 3, 7); });
  const std::string livery = "DCS/Liveries/F-16C_50/Blue/";
  const std::string first = "trash/2025-03-07/DCS/F-16C_50/Blue/textures/a.dds";

  // Every pass writes the source anew, because the move before it took the file away.
  for (const char* content : {"one", "two", "three"}) {
    const std::string entry = tmp.WriteFile(livery + "textures/a.dds", content);
    ASSERT_TRUE(trash.Move(RootAt(tmp), "F-16C_50", "Blue", "textures/a.dds", entry));
    EXPECT_FALSE(tmp.Exists(livery + "textures/a.dds"));
  }
  EXPECT_EQ(tmp.ReadFile(first), "one");
  // The second move of the same day carries the time; the third, in the same second, a number.
  auto names = fs.ReadDir(base::path::Dir(tmp.Join(first)));
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 3u);
  // The indexes rely on the listing being in name order: each of the three names is the beginning
  // of the next, so the shortest comes first.
  EXPECT_EQ((*names)[0].name, "a.dds");
  // Only the length and the prefix are checked, since the digits depend on the machine's time
  // zone: noon UTC is stamped 130000 at UTC+1.
  EXPECT_EQ((*names)[1].name.size(), std::string("a.dds.120000").size());
  EXPECT_TRUE((*names)[1].name.starts_with("a.dds."));
  EXPECT_EQ((*names)[2].name, (*names)[1].name + ".2");
  // The contents show which move received which name, so a swapped or replaced entry would be
  // noticed.
  EXPECT_EQ(tmp.ReadFile(base::path::ToSlash(base::path::Join("trash/2025-03-07/DCS/F-16C_50/Blue/textures", (*names)[1].name))), "two");
  EXPECT_EQ(tmp.ReadFile(base::path::ToSlash(base::path::Join("trash/2025-03-07/DCS/F-16C_50/Blue/textures", (*names)[2].name))), "three");
}

TEST(TrashTest, MovesFoldersWithTheirContent) {
  TempDir tmp;
  FaultFileSystem fs;
  Trash trash(fs, tmp.Join("trash"), [] { return Noon(2025, 3, 7); });
  const std::string folder = tmp.WriteFile("DCS/Liveries/jet/Blue/old/x.dds", "x");
  // WriteFile returns the path of x.dds, so its parent is the folder "old", which moves as one
  // entry.
  ASSERT_TRUE(trash.Move(RootAt(tmp), "jet", "Blue", "old", base::path::Dir(folder)));
  EXPECT_EQ(tmp.ReadFile("trash/2025-03-07/DCS/jet/Blue/old/x.dds"), "x");
}

TEST(TrashTest, AnotherVolumeCopiesRegularFilesOnly) {
  TempDir tmp;
  FaultFileSystem fs;
  // With every rename failing, only the fallback in Move can succeed.
  fs.FailOn(FsOp::kRename, [](const std::string&) { return true; }, "not the same device");
  Trash trash(fs, tmp.Join("trash"), [] { return Noon(2025, 3, 7); });

  const std::string file = tmp.WriteFile("DCS/Liveries/jet/Blue/a.dds", "bytes");
  ASSERT_TRUE(trash.Move(RootAt(tmp), "jet", "Blue", "a.dds", file));
  EXPECT_FALSE(tmp.Exists("DCS/Liveries/jet/Blue/a.dds"));
  EXPECT_EQ(tmp.ReadFile("trash/2025-03-07/DCS/jet/Blue/a.dds"), "bytes");

  // A folder is not copied. The rename's own error must come back, and the content must still be
  // in place.
  const std::string dir = base::path::Dir(tmp.WriteFile("DCS/Liveries/jet/Blue/sub/x", "x"));
  auto r = trash.Move(RootAt(tmp), "jet", "Blue", "sub", dir);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not the same device"), std::string::npos);
  EXPECT_TRUE(tmp.Exists("DCS/Liveries/jet/Blue/sub/x"));

  // The file on disk is an ordinary one that is merely reported as a link, so a copy would work.
  // The refusal has to come from the check on the entry's kind in Move.
  const std::string link = tmp.WriteFile("DCS/Liveries/jet/Blue/link", "x");
  fs.MarkLink(link);
  EXPECT_FALSE(trash.Move(RootAt(tmp), "jet", "Blue", "link", link));
  EXPECT_TRUE(tmp.Exists("DCS/Liveries/jet/Blue/link"));
}

TEST(TrashTest, FailedFallbackCopyLeavesNothingPartial) {
  TempDir tmp;
  class ShortWrites : public FaultFileSystem {
   public:
    // Wraps the real writer instead of failing at once, so the target file exists by the time the
    // write fails.
    Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                    int mode) override {
      auto f = FaultFileSystem::CreateExclusive(path, mode);
      if (!f) return f;
      struct Full : platform::WritableFile {
        std::unique_ptr<platform::WritableFile> inner;
        Result<> Write(std::string_view d) override {
          // One byte, the "b" of "bytes", does reach the disk. That gives the cleanup a partial
          // file to remove.
          static_cast<void>(inner->Write(d.substr(0, 1)));
          return Fail("write: disk full");
        }
        Result<> Close() override { return inner->Close(); }
      };
      auto full = std::make_unique<Full>();
      // Full owns the real writer, so when copyFileExcl lets go of the outer one, the inner one
      // goes with it.
      full->inner = std::move(*f);
      return std::unique_ptr<platform::WritableFile>(std::move(full));
    }
  } full_disk;
  full_disk.FailOn(FsOp::kRename, [](const std::string&) { return true; }, "not the same device");
  Trash trash(full_disk, tmp.Join("trash"), [] { return Noon(2025, 3, 7); });
  const std::string file = tmp.WriteFile("DCS/Liveries/jet/Blue/a.dds", "bytes");
  auto r = trash.Move(RootAt(tmp), "jet", "Blue", "a.dds", file);
  ASSERT_FALSE(r);
  // The text is the rename's and not "disk full": Move reports why the fallback was needed.
  EXPECT_NE(r.error().text().find("not the same device"), std::string::npos);
  EXPECT_EQ(tmp.ReadFile("DCS/Liveries/jet/Blue/a.dds"), "bytes");
  EXPECT_FALSE(tmp.Exists("trash/2025-03-07/DCS/jet/Blue/a.dds"));
}

TEST(TrashTest, AFileThatCannotBeDeletedStaysAndLeavesNoCopy) {
  TempDir tmp;
  FaultFileSystem fs;
  fs.FailOn(FsOp::kRename, FaultFileSystem::Named("a.dds"), "sharing violation");
  // The source and its copy are both named a.dds. The limit of 1 makes the first deletion, that of
  // the source, fail and lets the second, that of the copy, through.
  fs.FailOn(FsOp::kRemoveFile, FaultFileSystem::Named("a.dds"), "sharing violation", 1);
  Trash trash(fs, tmp.Join("trash"), [] { return Noon(2025, 3, 7); });
  const std::string file = tmp.WriteFile("DCS/Liveries/jet/Blue/a.dds", "bytes");
  auto r = trash.Move(RootAt(tmp), "jet", "Blue", "a.dds", file);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("sharing violation"), std::string::npos);
  EXPECT_EQ(tmp.ReadFile("DCS/Liveries/jet/Blue/a.dds"), "bytes");
  EXPECT_FALSE(tmp.Exists("trash/2025-03-07/DCS/jet/Blue/a.dds"));
}

// Covers both copy functions: one must refuse a target that exists, the other must create missing
// parents.
TEST(TrashTest, CopyFileExclNeverOverwrites) {
  TempDir tmp;
  FaultFileSystem fs;
  const std::string src = tmp.WriteFile("src", "new");
  const std::string dst = tmp.WriteFile("dst", "old");
  EXPECT_FALSE(copyFileExcl(fs, src, dst));
  // The old content also proves that the refused copy did not run its cleanup, which would have
  // deleted this file.
  EXPECT_EQ(tmp.ReadFile("dst"), "old");
  ASSERT_TRUE(copyFile(fs, src, tmp.Join("a/b/c")));
  EXPECT_EQ(tmp.ReadFile("a/b/c"), "new");
}

TEST(TrashTest, PruneRemovesDaysOlderThanFourteen) {
  // The rejected names each fail a different check in parseDayName. "2025-03-05x" has 11
  // characters, while "+025-03-05" has the right length and dashes and is stopped by the digit
  // test.
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"2025-03-05", true},   // more than 14 days after its midnight UTC
      {"2025-03-06", true},   // 14 days and 10 hours
      {"2025-03-07", false},  // 13 days and 10 hours
      {"2025-3-5", false},
      {"notes", false},
      {"2025-02-30", false},  // no such day
      {"2025-03-05x", false},
      {"+025-03-05", false},
  };
  TempDir tmp;
  FaultFileSystem fs;
  // Every name becomes a folder with something nested in it, so a removal has to take the whole
  // tree.
  for (const auto& c : cases) tmp.WriteFile(std::string("trash/") + c.name + "/DCS/x", "x");
  // A plain file with a date for a name goes too, as Prune looks at the name and not at the kind.
  tmp.WriteFile("trash/2025-03-04", "an old file named by a date");
  // From midnight on 6 March to this moment is 346 hours, over the limit of 336; from 7 March it
  // is 322.
  const auto now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 20) + 10h;
  Trash(fs, tmp.Join("trash"), [now] { return now; }).Prune();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tmp.Exists(std::string("trash/") + c.name), !c.removed);
  }
  EXPECT_FALSE(tmp.Exists("trash/2025-03-04"));

  // At exactly midnight 14 days later a day is kept.
  tmp.WriteFile("trash/2025-03-06/DCS/x", "x");
  // The age is now exactly 336 hours, and the comparison in Prune keeps a day that is equal to the
  // limit.
  const auto midnight = std::chrono::sys_days(std::chrono::year(2025) / 3 / 20);
  Trash(fs, tmp.Join("trash"), [midnight] { return midnight; }).Prune();
  EXPECT_TRUE(tmp.Exists("trash/2025-03-06"));
  // A missing trash folder is nothing to do.
  Trash(fs, tmp.Join("none"), [midnight] { return midnight; }).Prune();
}

}  // namespace
}  // namespace crv::sync
