// The agent loads no library from the folder it was started in (a download folder may hold one
// planted under a name that something asks for by its bare name).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/host.h"
#include "testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win_util.h"
#endif

namespace crv::platform {
namespace {

#ifdef _WIN32
TEST(LibrarySearchTest, ALibraryInTheCurrentFolderIsNotLoadedByItsNameOnceRestricted) {
  const std::string planted = CRV_PLANTED_DLL;
  if (planted.empty()) GTEST_SKIP() << "the test tools were not built";
  testing::TempDir dir;
  const std::string copy = dir.Join("crv_planted.dll");
  std::filesystem::copy_file(std::filesystem::path(Widen(planted)), std::filesystem::path(Widen(copy)));

  // The control: the library loads by its full path.
  HMODULE full = ::LoadLibraryW(Widen(copy).c_str());
  ASSERT_NE(full, nullptr) << "error " << ::GetLastError();
  ::FreeLibrary(full);

  wchar_t before[MAX_PATH] = {};
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(Widen(dir.path()).c_str()));
  // Without the restriction the current folder is searched, and the planted library loads.
  HMODULE unrestricted = ::LoadLibraryW(L"crv_planted.dll");
  EXPECT_NE(unrestricted, nullptr);
  if (unrestricted != nullptr) ::FreeLibrary(unrestricted);

  RestrictLibrarySearch();
  HMODULE restricted = ::LoadLibraryW(L"crv_planted.dll");
  EXPECT_EQ(restricted, nullptr) << "loaded from the current folder";
  if (restricted != nullptr) ::FreeLibrary(restricted);
  ASSERT_TRUE(::SetCurrentDirectoryW(before));
}
#endif

}  // namespace
}  // namespace crv::platform
