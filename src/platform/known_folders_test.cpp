/*
 * Checks the parser of Steam's library list on fixed texts, and the folder search against real
 * directories. The search tests point HOME at a temporary folder and USER at a fixed name, build
 * prefixes there, and compare the path returned. Which tests run depends on the build: the
 * known-folder test is skipped off Windows, the prefix tests on it.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace crv::platform {
namespace {

// The path separator tells the builds apart at run time, so both groups of tests compile
// everywhere and skip themselves.
bool WindowsBuild() { return base::path::kSeparator == '\\'; }

TEST(SteamLibraryPathsTest, ReadsEachLibraryPath) {
  struct Case {
    const char* name;
    const char* vdf;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"current form",
       R"("libraryfolders"
{
	"0"
	{
		"path"		"/home/me/.local/share/Steam"
		"label"		""
		"apps"
		{
			"228980"		"0"
			"223750"		"60581726154"
		}
	}
	"1"
	{
		"Path"		"/mnt/games/Steam \"Library\""
		"apps" { }
	}
})",
       {"/home/me/.local/share/Steam", "/mnt/games/Steam \"Library\""}},
      {"form before 2021",
       R"("LibraryFolders"
{
	"TimeNextStatsReport"		"1612345678"
	"ContentStatsID"		"-123"
	"1"		"/mnt/old"
	// a comment
	"2"		"D:\\SteamLibrary"
})",
       {"/mnt/old", "D:\\SteamLibrary"}},
      {"library without a path", R"("libraryfolders" { "0" { "label" "x" } })", {}},
      {"not a vdf", "<html>", {}},
      {"cut short", R"("libraryfolders" { "0" { "path" "/a" } "1" { "path")", {"/a"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SteamLibraryPaths(c.vdf), c.want);
  }
}

TEST(KnownSavedGamesTest, WindowsKnowsTheFolder) {
  if (!WindowsBuild()) GTEST_SKIP() << "the known-folder lookup exists only on Windows";
  auto dir = KnownSavedGames();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(base::path::IsAbs(*dir)) << *dir;
  EXPECT_EQ(base::path::Base(*dir), "Saved Games");
}

class PrefixSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WindowsBuild()) GTEST_SKIP() << "Windows asks the system, not Proton or Wine prefixes";
  }
  // Makes a Saved Games folder at the relative path under the fake home and returns its path.
  std::string MakeSavedGames(const std::string& rel) const {
    const std::string path = home_.Join(rel);
    EXPECT_TRUE(RealFileSystem().MakeDirs(path, 0700));
    return path;
  }

  testing::TempDir home_;
  // Built from home_.path(), so home_ has to stay declared above it: members are initialized in
  // declaration order.
  testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  testing::ScopedEnv user_env_{"USER", "pilot"};
};

TEST_F(PrefixSearchTest, NothingFoundFails) { EXPECT_FALSE(KnownSavedGames()); }

TEST_F(PrefixSearchTest, DefaultWinePrefixIsTheLastChoice) {
  const std::string wine = MakeSavedGames(".wine/drive_c/users/pilot/Saved Games");
  EXPECT_EQ(KnownSavedGames().value_or("<none>"), wine);
}

TEST_F(PrefixSearchTest, ProtonPrefixInALibraryListedBySteamWins) {
  // The Wine folder exists too, so the result shows that Proton is preferred and not just found.
  MakeSavedGames(".wine/drive_c/users/pilot/Saved Games");
  testing::TempDir library;
  const std::string proton =
      library.Join("steamapps/compatdata/223750/pfx/drive_c/users/steamuser/Saved Games");
  ASSERT_TRUE(RealFileSystem().MakeDirs(proton, 0700));
  // Library "0" is the Steam folder itself, which has no Saved Games yet, so the search has to go
  // on to "1".
  home_.WriteFile(
      ".local/share/Steam/steamapps/libraryfolders.vdf",
      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + home_.Join(".local/share/Steam") +
          "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + library.path() + "\"\n\t}\n}\n");
  EXPECT_EQ(KnownSavedGames().value_or("<none>"), proton);

  // A prefix inside the Steam folder itself comes before the other libraries.
  const std::string own = MakeSavedGames(
      ".steam/steam/steamapps/compatdata/223750/pfx/drive_c/users/steamuser/Saved Games");
  EXPECT_EQ(KnownSavedGames().value_or("<none>"), own);
}

TEST_F(PrefixSearchTest, PrefixOfAnotherGameDoesNotCount) {
  MakeSavedGames(
      ".local/share/Steam/steamapps/compatdata/12345/pfx/drive_c/users/steamuser/Saved Games");
  EXPECT_FALSE(KnownSavedGames());
}

}  // namespace
}  // namespace crv::platform
