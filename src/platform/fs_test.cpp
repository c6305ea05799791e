#include "platform/fs.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace crv::platform {
namespace {

TEST(FileSystemTest, ReadWriteRenameStat) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string a = dir.Join("a.txt");

  ASSERT_TRUE(fs.WriteFile(a, "hello", 0600));
  auto read = fs.ReadFile(a);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "hello");

  auto info = fs.Stat(a);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::kRegular);
  EXPECT_EQ(info->size, 5);
  EXPECT_GT(info->mtime_ns, 1'600'000'000'000'000'000LL);

  const std::string b = dir.WriteFile("b.txt", "old");
  ASSERT_TRUE(fs.Rename(a, b));
  EXPECT_EQ(dir.ReadFile("b.txt"), "hello");
  EXPECT_FALSE(dir.Exists("a.txt"));
}

TEST(FileSystemTest, MissingFilesAreRecognisable) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string missing = dir.Join("nope/config.json");
  for (const Error& e : {fs.ReadFile(missing).error(), fs.Stat(missing).error(),
                         fs.RemoveFile(missing).error()}) {
    EXPECT_TRUE(IsNotFound(e)) << e.text();
    EXPECT_NE(e.text().find(missing), std::string::npos) << "the path is named: " << e.text();
  }
}

TEST(FileSystemTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string deep = dir.Join("x/y/z");
  ASSERT_TRUE(fs.MakeDirs(deep, 0700));
  ASSERT_TRUE(fs.MakeDirs(deep, 0700));
  EXPECT_EQ(fs.Stat(deep)->kind, FileKind::kDirectory);

  dir.WriteFile("file", "x");
  auto r = fs.MakeDirs(dir.Join("file/sub"), 0700);
  EXPECT_FALSE(r);
}

TEST(FileSystemTest, AppendFileAppends) {
  testing::TempDir dir;
  const std::string log = dir.WriteFile("agent.log", "one\n");
  {
    auto f = RealFileSystem().OpenAppend(log, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Append("two\n"));
    ASSERT_TRUE((*f)->Append("three\n"));
  }
  EXPECT_EQ(dir.ReadFile("agent.log"), "one\ntwo\nthree\n");
}

TEST(FileSystemTest, AtomicRewriteReplacesWholeFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("config.json", "old content that is longer");
  ASSERT_TRUE(WriteFileAtomic(RealFileSystem(), path, "new", 0600));
  EXPECT_EQ(dir.ReadFile("config.json"), "new");
  EXPECT_FALSE(dir.Exists("config.json.tmp"));
}

TEST(FileSystemTest, FailedAtomicRewriteKeepsThePreviousFile) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("config.json", "previous");
  // A folder where the temporary file must go makes the write fail, even for root.
  ASSERT_TRUE(RealFileSystem().MakeDirs(path + ".tmp", 0700));
  EXPECT_FALSE(WriteFileAtomic(RealFileSystem(), path, "next", 0600));
  EXPECT_EQ(dir.ReadFile("config.json"), "previous");
}

}  // namespace
}  // namespace crv::platform
