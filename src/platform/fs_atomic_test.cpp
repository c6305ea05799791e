// The atomic rewrite: what reaches the disk in which order, and what a failure leaves behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace crv::platform {
namespace {

// Records the calls that change or flush the disk, by the last element of their paths ("." for
// the folder itself), and makes the one named by `fail` fail: "write" after half the data has
// reached the disk, as a full disk does; "sync <name>" and "rename" without doing anything.
class RecordingFileSystem : public ForwardingFileSystem {
 public:
  RecordingFileSystem(FileSystem& fs, std::string folder, std::string fail)
      : ForwardingFileSystem(fs), folder_(std::move(folder)), fail_(std::move(fail)) {}

  Result<> WriteFile(const std::string& path, std::string_view data, int mode) override {
    calls.push_back("write " + Name(path));
    // Half the data really lands in the target, so the caller has a partial file to clean up: of
    // the 16 bytes of "the next content", 8 are written.
    if (fail_ == "write") {
      static_cast<void>(target().WriteFile(path, data.substr(0, data.size() / 2), mode));
      return Fail(Error(kSystem, "write " + path + ": No space left on device"));
    }
    return target().WriteFile(path, data, mode);
  }
  Result<> Sync(const std::string& path) override {
    calls.push_back("sync " + Name(path));
    // Compares with the entry just recorded, so "sync config.json.tmp" fails only the data flush
    // and "sync ." only the folder flush.
    if (fail_ == calls.back())
      return Fail(Error(kSystem, "fsync " + path + ": Input/output error"));
    return target().Sync(path);
  }
  Result<> Rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + Name(from) + " " + Name(to));
    if (fail_ == "rename") return Fail(Error(kSystem, "rename " + from + ": Permission denied"));
    return target().Rename(from, to);
  }
  // Recorded but never made to fail, so the clean-up after another failure really happens.
  Result<> RemoveFile(const std::string& path) override {
    calls.push_back("remove " + Name(path));
    return target().RemoveFile(path);
  }

  std::vector<std::string> calls;

 private:
  // Keeps the temporary folder's changing name out of the expected calls. The comparison is by
  // exact text, so `folder_` must be spelled as base::path::Dir returns it for the file.
  std::string Name(const std::string& path) const {
    return path == folder_ ? "." : base::path::Base(path);
  }
  std::string folder_;
  std::string fail_;
};

TEST(AtomicRewriteTest, FlushesTheDataBeforeTheRenameAndTheFolderAfter) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("state.json", "previous");
  // An empty `fail` equals none of the compared names, so every call goes through.
  RecordingFileSystem fs(RealFileSystem(), dir.path(), "");
  ASSERT_TRUE(WriteFileAtomic(fs, path, "next", 0600));
  // The order is the point: renaming before the first sync could expose an empty file after a
  // power cut, and syncing the folder before the rename would not make the new name durable.
  EXPECT_EQ(fs.calls, (std::vector<std::string>{"write state.json.tmp", "sync state.json.tmp",
                                                "rename state.json.tmp state.json", "sync ."}));
  EXPECT_EQ(dir.ReadFile("state.json"), "next");
  EXPECT_FALSE(dir.Exists("state.json.tmp"));
}

TEST(AtomicRewriteTest, FailureBeforeTheRenameKeepsThePreviousFileAndNoTemporary) {
  // One case per step that can fail before the new content is in place. Each list stops at the
  // failing step and then goes straight to the removal, with no "sync ." after it.
  const struct {
    const char* fail;
    const char* error;
    std::vector<std::string> calls;
  } cases[] = {
      {"write",
       "write {}.tmp: No space left on device",
       {"write config.json.tmp", "remove config.json.tmp"}},
      {"sync config.json.tmp",
       "fsync {}.tmp: Input/output error",
       {"write config.json.tmp", "sync config.json.tmp", "remove config.json.tmp"}},
      {"rename",
       "rename {}.tmp: Permission denied",
       {"write config.json.tmp", "sync config.json.tmp", "rename config.json.tmp config.json",
        "remove config.json.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    testing::TempDir dir;
    const std::string path = dir.WriteFile("config.json", "previous");
    RecordingFileSystem fs(RealFileSystem(), dir.path(), c.fail);
    auto r = WriteFileAtomic(fs, path, "the next content", 0600);
    ASSERT_FALSE(r);
    std::string error = c.error;
    // The folder is known only at run time, so the two characters "{}" give way to the full path;
    // the ".tmp" after them stays and completes the temporary file's name.
    error.replace(error.find("{}"), 2, path);
    EXPECT_EQ(r.error().text(), error);
    EXPECT_EQ(fs.calls, c.calls);
    EXPECT_EQ(dir.ReadFile("config.json"), "previous");
    // In the sync and rename cases the temporary file was complete, in the write case partial; it
    // must be gone in all three.
    EXPECT_FALSE(dir.Exists("config.json.tmp"));
  }
}

TEST(AtomicRewriteTest, FailedFolderFlushIsReportedWithTheNewContentInPlace) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("config.json", "previous");
  // Only the last step fails here. By then the rename has happened and there is no temporary file
  // left to remove, so a caller must not read this failure as "the old content is still there".
  RecordingFileSystem fs(RealFileSystem(), dir.path(), "sync .");
  auto r = WriteFileAtomic(fs, path, "next", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "fsync " + dir.path() + ": Input/output error");
  EXPECT_EQ(dir.ReadFile("config.json"), "next");
  EXPECT_FALSE(dir.Exists("config.json.tmp"));
}

// Uses the real file system directly, since the recorded tests show only that Sync is called, not
// that it accepts both files and folders.
TEST(AtomicRewriteTest, RealSyncFlushesFilesAndFolders) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string file = dir.WriteFile("a.json", "{}");
  EXPECT_TRUE(fs.Sync(file));
  EXPECT_TRUE(fs.Sync(dir.path()));
  // A missing file must come back as kNotFound rather than as success or a general system error.
  auto missing = fs.Sync(dir.Join("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().text();
}

}  // namespace
}  // namespace crv::platform
