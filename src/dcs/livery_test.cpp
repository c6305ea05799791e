/*
 * Runs the livery functions mostly against real folder trees built in a TempDir. RootAt turns such
 * a directory into a Root for Scan, and Names reduces the result to "aircraft/livery" strings that
 * can be compared in one step, order included. Where a folder must refuse to be listed, a wrapper
 * around the real file system supplies the error.
 */
#include "dcs/livery.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/fs_links.h"
#include "testing/temp_dir.h"

namespace crv::dcs {
namespace {

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on without its link.
#define CRV_SYMLINK_OR_SKIP(target, link, directory)                       \
  if (auto made = platform::CreateSymlink(target, link, directory); !made) \
  GTEST_SKIP() << "symbolic links cannot be made on this system: " << made.error().text()

// Only builds the paths; Liveries exists on disk once a test writes a file below it.
Root RootAt(const testing::TempDir& dir) {
  return Root{"DCS", dir.path(), base::path::Join(dir.path(), "Liveries")};
}

std::vector<std::string> Names(const std::vector<Livery>& liveries) {
  std::vector<std::string> names;
  for (const Livery& l : liveries) names.push_back(l.Aircraft + "/" + l.Name);
  return names;
}

TEST(LiveryPathTest, JoinsValidNamesOnly) {
  const Root root{"DCS", base::path::Join("games", "DCS"),
                  base::path::Join("games", "DCS", "Liveries")};
  EXPECT_EQ(LiveryPath(root, "F-16C_50", "Blue Skin").value_or("<failed>"),
            base::path::Join("games", "DCS", "Liveries", "F-16C_50", "Blue Skin"));
  // Each pair has one bad part: a parent reference, a separator, an empty name, or AUX, a device
  // name reserved by Windows. There is no platform check here, so AUX must be refused everywhere.
  for (const auto& [aircraft, name] :
       {std::pair{"F-16C_50", ".."}, std::pair{"..", "Skin"}, std::pair{"F-16C_50", "a/b"},
        std::pair{"", "Skin"}, std::pair{"AUX", "Skin"}}) {
    SCOPED_TRACE(std::string(aircraft) + " " + name);
    auto path = LiveryPath(root, aircraft, name);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "invalid aircraft or livery folder name");
  }
}

TEST(ScanTest, RootWithoutLiveriesFolderHasNoLiveries) {
  testing::TempDir dir;
  auto found = Scan(RootAt(dir), platform::RealFileSystem());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->empty());
}

TEST(ScanTest, FindsFoldersWithADescriptionInByteOrder) {
  testing::TempDir dir;
  dir.WriteFile("Liveries/F-16C_50/Blue/description.lua", "");
  dir.WriteFile("Liveries/F-16C_50/Loud/DESCRIPTION.LUA", "");
  // Empty and Nested have files only in subfolders, and Odd has a folder in place of the
  // description, so none of the three counts.
  dir.WriteFile("Liveries/F-16C_50/Empty/textures/a.dds", "");
  dir.WriteFile("Liveries/F-16C_50/Nested/sub/description.lua", "");
  dir.WriteFile("Liveries/F-16C_50/Odd/description.lua/inner.txt", "");  // a folder
  dir.WriteFile("Liveries/F-16C_50/file.lua", "");
  // Written after the F-16C_50 folders but expected first, because "A" sorts before "F"; this
  // makes Blue entry 1 below.
  dir.WriteFile("Liveries/A-10C/Grey/description.lua", "");
  dir.WriteFile("Liveries/stray.txt", "");

  const Root root = RootAt(dir);
  auto found = Scan(root, platform::RealFileSystem());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(Names(*found),
            (std::vector<std::string>{"A-10C/Grey", "F-16C_50/Blue", "F-16C_50/Loud"}));
  const Livery& blue = (*found)[1];
  EXPECT_EQ(blue.Root, root);
  EXPECT_EQ(blue.Path, base::path::Join(root.Liveries, "F-16C_50", "Blue"));
  EXPECT_FALSE(blue.Marker.has_value());
}

TEST(ScanTest, ReadsValidMarkersOnly) {
  testing::TempDir dir;
  dir.WriteFile("Liveries/F-16C_50/Mine/description.lua", "");
  dir.WriteFile("Liveries/F-16C_50/Zero/description.lua", "");
  // This marker exists but has livery id 0: Scan must still list the folder, only without a
  // Marker.
  dir.WriteFile("Liveries/F-16C_50/Zero/.crv.json", R"({"pool_id": 1, "livery_id": 0})");
  const Root root = RootAt(dir);
  ASSERT_TRUE(WriteMarker(base::path::Join(root.Liveries, "F-16C_50", "Mine"), 3, 44, 5,
                          std::string(64, 'a'), "0.1.11", platform::RealFileSystem()));
  auto found = Scan(root, platform::RealFileSystem());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  ASSERT_TRUE((*found)[0].Marker.has_value());
  EXPECT_EQ((*found)[0].Marker->LiveryID, 44);
  EXPECT_FALSE((*found)[1].Marker.has_value());
}

TEST(ScanTest, LinkedFoldersAreNotLiveries) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  elsewhere.WriteFile("Skin/description.lua", "");
  elsewhere.WriteFile("Plane/Skin/description.lua", "");
  dir.WriteFile("Liveries/F-16C_50/Real/description.lua", "");
  // Both link targets hold a description at the right depth, so only being links can keep them
  // out. One link stands at livery level, the other at aircraft level.
  CRV_SYMLINK_OR_SKIP(elsewhere.Join("Skin"), dir.Join("Liveries/F-16C_50/Linked"), true);
  CRV_SYMLINK_OR_SKIP(elsewhere.Join("Plane"), dir.Join("Liveries/LinkedPlane"), true);
  auto found = Scan(RootAt(dir), platform::RealFileSystem());
  ASSERT_TRUE(found);
  EXPECT_EQ(Names(*found), (std::vector<std::string>{"F-16C_50/Real"}));
}

TEST(ScanTest, FailsOnlyWhenTheLiveriesFolderCannotBeListed) {
  testing::TempDir dir;
  dir.WriteFile("Liveries/Locked/Skin/description.lua", "");
  dir.WriteFile("Liveries/Open/Skin/description.lua", "");
  const Root root = RootAt(dir);

  class Failing : public platform::ForwardingFileSystem {
   public:
    Failing(platform::FileSystem& fs, std::string refused)
        : ForwardingFileSystem(fs), refused_(std::move(refused)) {}
    Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override {
      // The match is on the exact string, so the refused path must be joined the same way as Scan
      // joins it; otherwise nothing would fail.
      if (path == refused_) return Fail(Error(kSystem, "list " + path + ": access denied"));
      return target().ReadDir(path);
    }

   private:
    std::string refused_;
  };

  Failing aircraft_refused(platform::RealFileSystem(), base::path::Join(root.Liveries, "Locked"));
  auto found = Scan(root, aircraft_refused);
  ASSERT_TRUE(found);
  EXPECT_EQ(Names(*found), (std::vector<std::string>{"Open/Skin"}));

  Failing liveries_refused(platform::RealFileSystem(), root.Liveries);
  auto failed = Scan(root, liveries_refused);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("access denied"), std::string::npos);
}

TEST(HasDescriptionTest, LooksDirectlyInTheFolder) {
  testing::TempDir dir;
  dir.WriteFile("a/Description.Lua", "");
  // The literal is split because a hex escape takes in every hex digit that follows, and the "c"
  // of "cription" would become part of \xBF. The bytes C5 BF are U+017F, which case folding turns
  // into "s", so the name must match.
  dir.WriteFile(
      "b/de\xC5\xBF"
      "cription.lua",
      "");  // long s
  dir.WriteFile("c/description.lua/x", "");
  dir.WriteFile("d/sub/description.lua", "");
  EXPECT_TRUE(hasDescription(dir.Join("a"), platform::RealFileSystem()));
  EXPECT_TRUE(hasDescription(dir.Join("b"), platform::RealFileSystem()));
  EXPECT_FALSE(hasDescription(dir.Join("c"), platform::RealFileSystem()));
  EXPECT_FALSE(hasDescription(dir.Join("d"), platform::RealFileSystem()));
  EXPECT_FALSE(hasDescription(dir.Join("missing"), platform::RealFileSystem()));
}

}  // namespace
}  // namespace crv::dcs
