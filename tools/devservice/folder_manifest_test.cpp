/*
 * Runs ListLiveryFolder on real directory trees and checks the paths, sizes and failures it
 * reports. Each test builds its own tree under a TempDir, lists it and compares the result.
 * Between them they cover the name filters, the sort order, and links to files and folders.
 */
#include "folder_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace crv::devservice {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::vector<std::string> Paths(const std::vector<LocalFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST(FolderManifest, LeavesOutAgentFilesAndSystemClutter) {
  TempDir dir;
  const auto root = dir.path() / ".crv-named-root";  // the walked folder is always entered
  struct Case {
    std::string path;
    bool listed;
  };
  // Pairs differing only in case pin down the case rules: a.TMP is listed and a.tmp is not, while
  // .CRV.JSON is dropped despite its capitals.
  const std::vector<Case> cases = {
      {"description.lua", true},      {"Thumbs.db", false},
      {"sub/DESKTOP.INI", false},     {".CRV.JSON", false},
      {".CRVdata", true},             {".crvdata", false},
      {"a.tmp", false},               {"a.TMP", true},
      {".crv-tmp/inside.dds", false}, {".crvanything/inside.dds", false},
      {"thumbs.db/inside.dds", false}, {"x.tmp/inside.dds", true},
      {"deep/er/file.dds", true},
  };
  for (const auto& c : cases) WriteFile(root / c.path, c.path);

  auto listed = ListLiveryFolder(root);
  // Stops the test on failure, because the dereference below needs a value.
  ASSERT_TRUE(listed.has_value()) << listed.error();
  auto paths = Paths(*listed);
  for (const auto& c : cases) {
    bool found = std::find(paths.begin(), paths.end(), c.path) != paths.end();
    EXPECT_EQ(found, c.listed) << c.path;
  }
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

TEST(FolderManifest, SortsInByteOrderWithSizes) {
  TempDir dir;
  WriteFile(dir.path() / "x" / "a.dds", "aa");
  WriteFile(dir.path() / "x" / "B.dds", "bbb");
  WriteFile(dir.path() / "a-b" / "c", "");
  WriteFile(dir.path() / "a" / "c", "c");
  auto listed = ListLiveryFolder(dir.path());
  ASSERT_TRUE(listed.has_value());
  // '-' (0x2D) sorts before '/' (0x2F), so a-b/c precedes a/c, and 'B' (0x42) precedes 'a' (0x61).
  EXPECT_EQ(Paths(*listed), (std::vector<std::string>{"a-b/c", "a/c", "x/B.dds", "x/a.dds"}));
  EXPECT_EQ((*listed)[2].size, 3);
  EXPECT_EQ((*listed)[0].size, 0);
}

TEST(FolderManifest, FailsForMissingFolderAndFolderLinks) {
  TempDir dir;
  EXPECT_FALSE(ListLiveryFolder(dir.path() / "missing").has_value());

  WriteFile(dir.path() / "target" / "t.dds", "t");
  WriteFile(dir.path() / "livery" / "description.lua", "");
  // Walk does not see the link as a folder, so it goes on to file_size, which fails on the folder
  // behind it.
  std::filesystem::create_directory_symlink(dir.path() / "target", dir.path() / "livery" / "link");
  EXPECT_FALSE(ListLiveryFolder(dir.path() / "livery").has_value());
}

TEST(FolderManifest, FollowsFileLinks) {
  TempDir dir;
  WriteFile(dir.path() / "real.dds", "12345");
  WriteFile(dir.path() / "livery" / "description.lua", "");
  std::filesystem::create_symlink(dir.path() / "real.dds", dir.path() / "livery" / "linked.dds");
  auto listed = ListLiveryFolder(dir.path() / "livery");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].path, "linked.dds");
  // The size is that of the target's content "12345", not of the link itself.
  EXPECT_EQ((*listed)[1].size, 5);
}

}  // namespace
}  // namespace crv::devservice
