// Named pipes, sockets and devices: reading one fails at once and says what it is.

#include "platform/fs_special.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/fs_links.h"
#include "testing/deadline.h"
#include "testing/temp_dir.h"

namespace crv::platform {
namespace {

struct SpecialCase {
  const char* name;
  const char* what;  // as the failure names it
  std::function<Result<>(const std::string&)> make;
};

// The cases every test here runs. Making a device node needs a privilege a test run may lack;
// a link to the null device then stands in, which is read through to the same device.
const std::vector<SpecialCase>& SpecialCases() {
  static const std::vector<SpecialCase> cases = {
      {"pipe", "a named pipe", CreateNamedPipe},
      {"socket", "a socket", CreateSocketEntry},
      {"device", "a character device",
       [](const std::string& path) {
         if (CreateNullDeviceNode(path)) return Result<>();
         return CreateSymlink("/dev/null", path, false);
       }},
  };
  return cases;
}

// Opening the writing end releases a reader that waits for a writer on a named pipe.
void ReleasePipeReader(const std::string& path) { std::ofstream writer(path); }

TEST(SpecialFileTest, ReadingNeverWaitsAndSaysWhatTheEntryIs) {
  if (base::path::kSeparator == '\\') GTEST_SKIP() << "a Windows folder holds no such entries";
  FileSystem& fs = RealFileSystem();
  for (const SpecialCase& c : SpecialCases()) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Join(c.name);
    ASSERT_TRUE(c.make(path));
    const std::string want = "open " + path + ": not a regular file but " + c.what;
    const auto release = [&] { ReleasePipeReader(path); };
    Result<std::unique_ptr<ReadableFile>> opened = Fail("not run");
    ASSERT_TRUE(testing::FinishesWithin(
        std::chrono::seconds(30), [&] { opened = fs.OpenRead(path); }, release))
        << "opening waited";
    Result<std::string> read = Fail("not run");
    ASSERT_TRUE(testing::FinishesWithin(
        std::chrono::seconds(30), [&] { read = fs.ReadFile(path); }, release))
        << "reading waited";
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), want);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), want);
  }
}

TEST(SpecialFileTest, AFolderIsNoFileEither) {
  testing::TempDir dir;
  auto opened = RealFileSystem().OpenRead(dir.path());
  EXPECT_FALSE(opened);
  EXPECT_FALSE(RealFileSystem().ReadFile(dir.path()));
}

}  // namespace
}  // namespace crv::platform
