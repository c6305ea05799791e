// The resources of the Windows program as built (crv-agent.exe beside this test program's
// folder): a manifest that runs it as the user who started it and aware of each display's
// scale, and an icon that Windows can take at the size of a small icon at 100 %, 125 %, 150 %
// and 200 % without scaling a smaller image up.

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <set>
#endif

namespace crv::app {
namespace {

#ifdef _WIN32
// The program beside the test program's build folder, loaded for its resources only.
class Program {
 public:
  Program() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    path_ = std::filesystem::path(self).parent_path() / "app" / "crv-agent.exe";
    module_ = ::LoadLibraryExW(path_.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  }
  ~Program() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  HMODULE module() const { return module_; }
  const std::filesystem::path& path() const { return path_; }
  // The bytes of resource `id` of type `type`; empty when there is none.
  std::string Resource(int id, int type) const {
    HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
    if (found == nullptr) return "";
    HGLOBAL data = ::LoadResource(module_, found);
    return std::string(static_cast<const char*>(::LockResource(data)), ::SizeofResource(module_, found));
  }

 private:
  std::filesystem::path path_;
  HMODULE module_ = nullptr;
};
#endif

TEST(ProgramResourcesTest, ManifestRunsAsTheUserAndAwareOfEachDisplaysScale) {
#ifndef _WIN32
  GTEST_SKIP() << "a Windows program's resources";
#else
  Program program;
  if (program.module() == nullptr) GTEST_SKIP() << program.path().string() << " is not built";
  const std::string manifest = program.Resource(1, 24);
  ASSERT_FALSE(manifest.empty()) << "no manifest";
  for (const char* want : {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
                           ">true/pm</dpiAware>", ">PerMonitorV2, PerMonitor</dpiAwareness>",
                           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want << " missing in\n" << manifest;
  }
#endif
}

TEST(ProgramResourcesTest, IconHasAnImageOfItsOwnForEachCommonScale) {
#ifndef _WIN32
  GTEST_SKIP() << "a Windows program's resources";
#else
  Program program;
  if (program.module() == nullptr) GTEST_SKIP() << program.path().string() << " is not built";
  // The icon's directory (resource type 14): a 6-byte head with the count at byte 4, then an
  // entry of 14 bytes per image, its width first (0 meaning 256).
  const std::string dir = program.Resource(1, 14);
  ASSERT_GE(dir.size(), 6u);
  const std::size_t count = static_cast<unsigned char>(dir[4]) | static_cast<unsigned char>(dir[5]) << 8;
  ASSERT_EQ(dir.size(), 6 + 14 * count);
  std::set<int> widths;
  for (std::size_t i = 0; i < count; ++i) {
    const int w = static_cast<unsigned char>(dir[6 + 14 * i]);
    widths.insert(w == 0 ? 256 : w);
  }
  for (int size : {16, 20, 24, 32}) EXPECT_TRUE(widths.contains(size)) << size << " pixels";
#endif
}

}  // namespace
}  // namespace crv::app
