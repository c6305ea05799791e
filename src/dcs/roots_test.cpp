/*
 * Tests discovery on real temporary folders and the path rules as pure functions. The fixture
 * points CRV_SAVED_GAMES at a fresh folder, so DiscoverAllRoots and DiscoverRoots run in full
 * without depending on the machine's own Saved Games folder. The rule tests below pass the Windows
 * or POSIX table to extraRoot, variantRoot, mergeRoots and pickSavedGames directly, which lets
 * both sets of rules run on every platform.
 */
#include "dcs/roots.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/fs_links.h"
#include "platform/known_folders.h"
#include "testing/temp_dir.h"

namespace crv::dcs {
namespace {

// Decided at run time from the native separator, so the code for both kinds of system compiles
// everywhere.
bool WindowsBuild() { return base::path::kSeparator == '\\'; }

// Keeps the order of the roots, so one comparison checks both which roots were found and how they
// are sorted.
std::vector<std::string> Variants(const std::vector<RootInfo>& roots) {
  std::vector<std::string> v;
  for (const RootInfo& r : roots) v.push_back(r.Variant);
  return v;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void MakeDir(const std::string& rel) {
    ASSERT_TRUE(platform::RealFileSystem().MakeDirs(saved_.Join(rel), 0700));
  }

  testing::TempDir saved_;
  // Must stay below saved_: members are initialised in the order of declaration, and this one
  // reads the folder's path.
  testing::ScopedEnv env_{"CRV_SAVED_GAMES", saved_.path().c_str()};
};

TEST_F(DiscoveryTest, FindsOnlyRealFoldersNamedLikeDcsVariants) {
  for (const char* name : {"DCS", "DCS.openbeta", "dcs.test", "DCS World", "DCSx", "Other"}) {
    MakeDir(name);
  }
  // Both file names begin with "DCS." and pass the name test, so only the check of the entry's
  // kind keeps them out.
  saved_.WriteFile("DCS.txt", "not a folder");
  saved_.WriteFile("DCS.server", "a file with a variant's name");

  auto roots = DiscoverAllRoots({}, {}, platform::RealFileSystem());
  ASSERT_TRUE(roots) << roots.error().text();
  EXPECT_EQ(Variants(*roots), (std::vector<std::string>{"DCS", "DCS.openbeta"}));
  const RootInfo& beta = (*roots)[1];
  EXPECT_EQ(beta.Path, base::path::Join(saved_.path(), "DCS.openbeta"));
  EXPECT_EQ(beta.Liveries, base::path::Join(saved_.path(), "DCS.openbeta", "Liveries"));
  EXPECT_TRUE(beta.Enabled);
}

// The name test asks for the prefix "DCS." and nothing after it, so an empty suffix is enough.
TEST_F(DiscoveryTest, BareDcsDotQualifies) {
  if (WindowsBuild()) GTEST_SKIP() << "Windows drops a trailing dot from folder names";
  MakeDir("DCS.");
  MakeDir("DCS");
  auto roots = DiscoverAllRoots({}, {}, platform::RealFileSystem());
  ASSERT_TRUE(roots);
  EXPECT_EQ(Variants(*roots), (std::vector<std::string>{"DCS", "DCS."}));
}

// The link points to an existing folder, so it would count if links were followed. The real
// DCS.openbeta beside it shows that the listing itself worked.
TEST_F(DiscoveryTest, LinkNamedDcsIsNoRoot) {
  testing::TempDir elsewhere;
  MakeDir("DCS.openbeta");
  if (auto made = platform::CreateSymlink(elsewhere.path(), saved_.Join("DCS"), true); !made) {
    GTEST_SKIP() << "symbolic links cannot be made on this system: " << made.error().text();
  }
  auto roots = DiscoverAllRoots({}, {}, platform::RealFileSystem());
  ASSERT_TRUE(roots);
  EXPECT_EQ(Variants(*roots), (std::vector<std::string>{"DCS.openbeta"}));
}

// The same rule for junctions, which are made by a different call and may be unavailable where
// symbolic links work.
TEST_F(DiscoveryTest, JunctionNamedDcsIsNoRoot) {
  testing::TempDir elsewhere;
  if (auto made = platform::CreateJunction(elsewhere.path(), saved_.Join("DCS")); !made) {
    GTEST_SKIP() << "junctions cannot be made on this system: " << made.error().text();
  }
  auto roots = DiscoverAllRoots({}, {}, platform::RealFileSystem());
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->empty());
}

TEST_F(DiscoveryTest, ExtraFoldersThatExistAreAddedOnceAndSortedByVariant) {
  MakeDir("DCS");
  testing::TempDir games;
  ASSERT_TRUE(platform::RealFileSystem().MakeDirs(games.Join("Liveryhome"), 0700));
  ASSERT_TRUE(platform::RealFileSystem().MakeDirs(games.Join("dcs2"), 0700));
  ASSERT_TRUE(platform::RealFileSystem().MakeDirs(games.Join("ALPHA"), 0700));
  games.WriteFile("file", "x");
  const std::string discovered_again = saved_.path() + "/DCS/";  // another spelling
  // Of these six, "missing" and "file" are skipped and the second spelling of DCS merges with the
  // discovered folder. The other three join DCS, which makes four roots.
  const std::vector<std::string> extra = {games.Join("dcs2"), games.Join("missing"),
                                          games.Join("file"), games.path() + "//Liveryhome/",
                                          discovered_again,   games.Join("ALPHA")};
  auto roots = DiscoverAllRoots(extra, {}, platform::RealFileSystem());
  ASSERT_TRUE(roots) << roots.error().text();
  // Byte order puts capitals before small letters, so "dcs2" comes after "Liveryhome".
  EXPECT_EQ(Variants(*roots), (std::vector<std::string>{"ALPHA", "DCS", "Liveryhome", "dcs2"}));
  const RootInfo& home = (*roots)[2];
  EXPECT_EQ(home.Path, games.Join("Liveryhome")) << "the normalised path";
  EXPECT_EQ(home.Liveries, base::path::Join(games.path(), "Liveryhome", "Liveries"));
  EXPECT_EQ((*roots)[1].Path, saved_.Join("DCS")) << "the discovered spelling stays";
}

// Unlike an entry found in Saved Games, a folder added by hand may be a link. Its Variant is the
// link's own name, not "real", because the path is normalised as text and not resolved.
TEST_F(DiscoveryTest, ExtraFolderReachedThroughALinkCounts) {
  testing::TempDir games;
  ASSERT_TRUE(platform::RealFileSystem().MakeDirs(games.Join("real"), 0700));
  if (auto made = platform::CreateSymlink(games.Join("real"), games.Join("DCS.linked"), true);
      !made) {
    GTEST_SKIP() << "symbolic links cannot be made on this system: " << made.error().text();
  }
  auto roots = DiscoverAllRoots({games.Join("DCS.linked")}, {}, platform::RealFileSystem());
  ASSERT_TRUE(roots);
  EXPECT_EQ(Variants(*roots), (std::vector<std::string>{"DCS.linked"}));
}

TEST(DiscoveryWithoutSavedGamesTest, OneExtraFolderIsTheOnlyRoot) {
  testing::TempDir games;
  // A set variable is taken even when its folder does not exist, so there is no fallback to the
  // known folder. The listing then fails and the extra folder alone remains.
  testing::ScopedEnv env("CRV_SAVED_GAMES", games.Join("no such folder").c_str());
  ASSERT_TRUE(platform::RealFileSystem().MakeDirs(games.Join("DCS.server"), 0700));
  auto roots = DiscoverAllRoots({games.Join("DCS.server")}, {}, platform::RealFileSystem());
  ASSERT_TRUE(roots) << roots.error().text();
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].Variant, "DCS.server");
  EXPECT_EQ((*roots)[0].Liveries, base::path::Join(games.path(), "DCS.server", "Liveries"));
}

TEST_F(DiscoveryTest, DisabledFoldersAreMarkedAndLeftOutOfTheEnabledList) {
  MakeDir("DCS");
  MakeDir("DCS.openbeta");
  // The first entry has a doubled and a trailing separator, yet has the key of the discovered
  // folder. The second matches no root and has no effect.
  const std::vector<std::string> disabled = {saved_.path() + "//DCS.openbeta/",
                                             saved_.Join("matches nothing")};
  auto all = DiscoverAllRoots({}, disabled, platform::RealFileSystem());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].Enabled);
  EXPECT_FALSE((*all)[1].Enabled);

  auto enabled = DiscoverRoots({}, disabled, platform::RealFileSystem());
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  // The enabled list holds plain Root values, so the comparison leaves the switch out.
  EXPECT_EQ((*enabled)[0], static_cast<const Root&>((*all)[0]));
}

TEST_F(DiscoveryTest, UnreadableSavedGamesGivesNoRootsAndNoError) {
  MakeDir("DCS");
  // Only listing fails here. The DCS folder does exist on disk, so the empty result comes from the
  // failed ReadDir.
  class FailingListing : public platform::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override {
      return Fail(Error(kSystem, "list " + path + ": access denied"));
    }
  } fs(platform::RealFileSystem());
  auto roots = DiscoverAllRoots({}, {}, fs);
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->empty());
}

TEST(SavedGamesDirTest, EnvironmentVariableIsUsedVerbatim) {
  // Cleaning would remove the doubled and the trailing slash, so the unchanged text shows that the
  // value is passed on as it is. The folder need not exist either.
  testing::ScopedEnv env("CRV_SAVED_GAMES", "some//where/");
  EXPECT_EQ(savedGamesDir().value_or("<failed>"), "some//where/");
}

TEST(SavedGamesDirTest, RulesInOrder) {
  const auto known_fails = [] { return Result<std::string>(Fail("no known folder")); };
  const auto known_empty = [] { return Result<std::string>(std::string()); };
  const auto known_found = [] { return Result<std::string>(std::string("K:\\Known")); };
  // ADD_FAILURE records the failure without ending the test, so the lambda still has to return a
  // value.
  const auto known_unasked = []() -> Result<std::string> {
    ADD_FAILURE() << "known folder asked although the variable was set";
    return std::string("K:\\Known");
  };
  const auto& win = kWindowsPathRules;

  EXPECT_EQ(*pickSavedGames("D:/My Games/", known_unasked, "C:\\Users\\me", win), "D:/My Games/");
  // An empty variable counts as unset, so the known folder is asked.
  EXPECT_EQ(*pickSavedGames("", known_found, "C:\\Users\\me", win), "K:\\Known");
  EXPECT_EQ(*pickSavedGames(std::nullopt, known_found, "C:\\Users\\me", win), "K:\\Known");
  EXPECT_EQ(*pickSavedGames(std::nullopt, known_fails, "C:\\Users\\me", win),
            "C:\\Users\\me\\Saved Games");
  EXPECT_EQ(*pickSavedGames(std::nullopt, known_empty, "C:\\Users\\me", win),
            "C:\\Users\\me\\Saved Games");
  EXPECT_EQ(*pickSavedGames(std::nullopt, known_fails, "/home/me", kPosixPathRules),
            "/home/me/Saved Games");

  // With no source left, the error must name the platform's home variable, which tells the user
  // what to set.
  auto none = pickSavedGames(std::nullopt, known_fails, "", win);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find(platform::kHomeVariable), std::string::npos);
  EXPECT_NE(none.error().text().find("is not defined"), std::string::npos);
}

TEST(DirKeyTest, NativeRules) {
  if (WindowsBuild()) {
    // Slashes turn into backslashes, the doubled and the trailing separator go, and the letters
    // are lower-cased.
    EXPECT_EQ(DirKey("D:/Games//DCS.openbeta\\"), "d:\\games\\dcs.openbeta");
    EXPECT_EQ(DirKey("D:/Games//DCS.openbeta\\"), DirKey("d:\\games\\dcs.openbeta"));
  } else {
    EXPECT_EQ(DirKey("/games//DCS.openbeta/"), "/games/DCS.openbeta");
    EXPECT_NE(DirKey("/games/DCS"), DirKey("/games/dcs")) << "POSIX names are case-sensitive";
  }
}

// The Windows rules run as pure functions on every platform.
TEST(WindowsRootRulesTest, DriveRootAsExtraFolder) {
  // A drive root has no last element, so its Variant is the separator alone. Its path already ends
  // in a separator, and the join must not add a second one before "Liveries".
  const Root root = extraRoot(base::winpath::Clean("E:\\"), kWindowsPathRules);
  EXPECT_EQ(root.Variant, "\\");
  EXPECT_EQ(root.Path, "E:\\");
  EXPECT_EQ(root.Liveries, "E:\\Liveries");

  const Root server = extraRoot(base::winpath::Clean("E:/DCS.server/"), kWindowsPathRules);
  EXPECT_EQ(server.Variant, "DCS.server");
  EXPECT_EQ(server.Liveries, "E:\\DCS.server\\Liveries");

  // The server and share names together form the volume name, so nothing is left for the base: the
  // Variant is the separator, not "games".
  const Root share = extraRoot(base::winpath::Clean("\\\\nas\\games"), kWindowsPathRules);
  EXPECT_EQ(share.Variant, "\\");
  EXPECT_EQ(share.Liveries, "\\\\nas\\games\\Liveries");
}

TEST(WindowsRootRulesTest, SpellingsOfOneFolderMergeAndDisabledMatchesAnyCase) {
  const auto& win = kWindowsPathRules;
  // Six entries for four folders: the third repeats the first in other letter case and with
  // slashes, and the sixth repeats the fifth.
  const std::vector<Root> roots = {
      variantRoot("C:\\Users\\me\\Saved Games", "DCS", win),
      variantRoot("C:\\Users\\me\\Saved Games", "DCS.openbeta", win),
      extraRoot(win.Clean("c:/users/me/saved games/dcs/"), win),
      extraRoot(win.Clean("D:\\Games\\Liveryhome"), win),
      extraRoot(win.Clean("D:\\Games\\dcs2"), win),
      extraRoot(win.Clean("D:\\GAMES\\DCS2\\"), win),
  };
  EXPECT_EQ(roots[1].Liveries, "C:\\Users\\me\\Saved Games\\DCS.openbeta\\Liveries");

  const auto merged = mergeRoots(roots, {"c:\\USERS\\ME\\saved games\\dcs.OPENBETA"}, win);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(Variants(merged),
            (std::vector<std::string>{"DCS", "DCS.openbeta", "Liveryhome", "dcs2"}));
  EXPECT_EQ(merged[0].Path, "C:\\Users\\me\\Saved Games\\DCS") << "the first spelling stays";
  EXPECT_TRUE(merged[0].Enabled);
  EXPECT_FALSE(merged[1].Enabled);
  // "D:\Games\dcs2" came before "D:\GAMES\DCS2\", so its spelling is the one kept.
  EXPECT_EQ(merged[3].Path, "D:\\Games\\dcs2");
}

TEST(PosixRootRulesTest, CaseCountsAndTheRootIsASlash) {
  const auto& posix = kPosixPathRules;
  const std::vector<Root> roots = {extraRoot("/games/DCS", posix), extraRoot("/games/dcs", posix),
                                   extraRoot("/", posix)};
  EXPECT_EQ(roots[2].Variant, "/");
  EXPECT_EQ(roots[2].Liveries, "/Liveries");
  // The disabled path normalises to "/games/DCS" and switches off that folder only; "/games/dcs"
  // has another key and stays enabled.
  const auto merged = mergeRoots(roots, {"/games//DCS/"}, posix);
  ASSERT_EQ(merged.size(), 3u);
  // In byte order the slash (0x2F) comes before "D" (0x44), and "D" before "d" (0x64).
  EXPECT_EQ(Variants(merged), (std::vector<std::string>{"/", "DCS", "dcs"}));
  EXPECT_FALSE(merged[1].Enabled);
  EXPECT_TRUE(merged[2].Enabled);
}

}  // namespace
}  // namespace crv::dcs
