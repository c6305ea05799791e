// Whether a file could be moved or replaced now: held by another program without sharing (as
// the game holds its files on Windows), immutable, or free.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.h"
#include "testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace crv::platform {
namespace {

TEST(CheckReplaceableTest, AFreeOrReadOnlyFileIsReplaceableAMissingOneIsNotFound) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string free = dir.WriteFile("free.dds", "x");
  const std::string read_only = dir.WriteFile("read-only.dds", "x");
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::group_read);
  EXPECT_TRUE(fs.CheckReplaceable(free));
  EXPECT_TRUE(fs.CheckReplaceable(read_only)) << "the agent moves read-only files too";
  auto missing = fs.CheckReplaceable(dir.Join("missing.dds"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().text();
  EXPECT_FALSE(missing.error().Is(kInUse));
}

#ifdef _WIN32
TEST(CheckReplaceableTest, AFileHeldWithoutSharingIsInUseUntilItIsClosed) {
  testing::TempDir dir;
  const std::string held = dir.WriteFile("held.dds", "x");
  // The way the game holds its files: open, and nobody else may open it at all.
  HANDLE h = ::CreateFileA(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto checked = RealFileSystem().CheckReplaceable(held);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is(kInUse)) << checked.error().text();
  // Shared for reading only, as a viewer might: still not movable.
  ::CloseHandle(h);
  h = ::CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  checked = RealFileSystem().CheckReplaceable(held);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is(kInUse)) << checked.error().text();
  ::CloseHandle(h);
  EXPECT_TRUE(RealFileSystem().CheckReplaceable(held));
  EXPECT_EQ(dir.ReadFile("held.dds"), "x") << "the check changes nothing";
}
#else
TEST(CheckReplaceableTest, AnImmutableFileIsInUse) {
  testing::TempDir dir;
  const std::string held = dir.WriteFile("held.dds", "x");
  const std::string quoted = "'" + held + "'";
  if (std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i needs root and a file system that has the flag";
  }
  auto checked = RealFileSystem().CheckReplaceable(held);
  static_cast<void>(std::system(("chattr -i " + quoted).c_str()));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is(kInUse)) << checked.error().text();
  EXPECT_TRUE(RealFileSystem().CheckReplaceable(held));
}
#endif

}  // namespace
}  // namespace crv::platform
