/*
 * Checks the manifest hash and its text, the folder walk with its cache, and the streaming file
 * hash. Most build tests write a small tree into a temporary folder, run Build over it and compare
 * paths, hashes and totals. Where a test must know which files were read, or needs a failure the
 * disk will not give, it puts a forwarding file system between Build and the real one. Expected
 * hashes come from Sha256Hex over the known content, or are written out where the format itself is
 * pinned.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>

#include "base/path.h"
#include "platform/fs_links.h"
#include "platform/sha256.h"
#include "testing/temp_dir.h"

namespace crv::manifest {
namespace {

namespace stdfs = std::filesystem;

// The SHA-256 of no bytes at all, which an empty file must hash to.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// GTEST_SKIP returns from the function it stands in, so use this in the test body itself; in a
// helper it would leave only the helper. The caller's semicolon ends the statement, and `made`
// lives only inside the `if`.
#define CRV_SYMLINK_OR_SKIP(target, link, directory)                       \
  if (auto made = platform::CreateSymlink(target, link, directory); !made) \
  GTEST_SKIP() << "symbolic links cannot be made on this system: " << made.error().text()

// Whole seconds: the C runtime of the Windows build sets no finer times.
void SetModTime(const std::string& path, std::int64_t unix_seconds) {
  const std::chrono::sys_seconds t{std::chrono::seconds(unix_seconds)};
  // A path made from char8_t is read as UTF-8 on every platform; one made from plain char would go
  // through the code page on Windows.
  const std::u8string u8(path.begin(), path.end());
  stdfs::last_write_time(stdfs::path(u8), std::chrono::file_clock::from_sys(t));
}

// Keeps the order of Files, so comparing the result checks the sorting as well as the names.
std::vector<std::string> Paths(const Manifest& m) {
  std::vector<std::string> paths;
  for (const File& f : m.Files) paths.push_back(f.Path);
  return paths;
}

// Counts the files opened for reading, and can make opening or listing fail. Builds call it
// from several threads at once.
class CountingFileSystem : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override {
    // Counted before the name is compared, so an open that is made to fail counts too.
    ++opened;
    if (vanish == base::path::Base(path)) {
      return Fail(Error(kNotFound, "open " + path + ": No such file or directory"));
    }
    return target().OpenRead(path);
  }
  Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override {
    if (unlistable == base::path::Base(path)) {
      return Fail(Error(kSystem, "open " + path + ": Permission denied"));
    }
    return target().ReadDir(path);
  }
  // Atomic because the hashing threads open files at the same time. Tests set it back to 0 between
  // builds to count each one alone.
  std::atomic<int> opened = 0;
  // This and `unlistable` are compared with the last path element only, so the name matches in any
  // folder. Set both before Build starts, since hashing threads read `vanish` without a lock.
  std::string vanish;
  std::string unlistable;
};

TEST(ManifestHashTest, WorkedExampleOfOneEmptyDescription) {
  testing::TempDir dir;
  dir.WriteFile("description.lua", "");
  auto m = Build(dir.path(), nullptr, platform::RealFileSystem());
  ASSERT_TRUE(m) << m.error().text();
  const std::string text = hashText(m->Files);
  EXPECT_EQ(text, "[[\"description.lua\",\"" + kEmptySha + "\"]]");
  // Two brackets, 17 for the quoted name, a comma, 66 for the quoted hash and two brackets: 2 + 17
  // + 1 + 66 + 2 = 88.
  EXPECT_EQ(text.size(), 88u);
  // Written out, not computed through hashText, so a change to the text format fails here even if
  // the code agrees with itself.
  EXPECT_EQ(m->Hash(), "a779e4ca8905ac245a142050187aba816168ef79195fd8ba0f375226bc1934db");
  EXPECT_EQ(m->Total, 0);
  EXPECT_TRUE(HasDescription(*m));
}

TEST(ManifestHashTest, EmptyFolderHashesTheEmptyList) {
  testing::TempDir dir;
  auto m = Build(dir.path(), nullptr, platform::RealFileSystem());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Files.empty());
  EXPECT_EQ(m->Total, 0);
  EXPECT_EQ(hashText(m->Files), "[]");
  EXPECT_EQ(m->Hash(), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_FALSE(HasDescription(*m));
}

TEST(ManifestHashTest, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string path;
    std::string written;
  };
  const Case cases[] = {
      {"plain/a.dds", "plain/a.dds"},
      {"quote\"d", "quote\\\"d"},
      {"back\\slash", "back\\\\slash"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"del\x7f", "del\x7f"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
      {"<b>&amp;", "<b>&amp;"},
      {"a&b.dds", "a&b.dds"},
      {"Ünïcödé/日本/\xC2\x85", "Ünïcödé/日本/\xC2\x85"},
      {"\xF0\x9F\x9B\xA9.dds", "\xF0\x9F\x9B\xA9.dds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::vector<File> files = {File{c.path, "0f", 1, std::nullopt}};
    const std::string want = "[[\"" + c.written + "\",\"0f\"]]";
    EXPECT_EQ(hashText(files), want);
    EXPECT_EQ(Hash(files), platform::Sha256Hex(want));
  }
}

TEST(ManifestHashTest, PairsSortByPathThenHashInByteOrder) {
  // '-' (0x2D) sorts before '/' (0x2F), so a-b/c precedes a/c, and 'B' (0x42) before 'a' (0x61).
  // The two entries with an equal path are ordered by their hash.
  const std::vector<File> files = {
      {"x/a.dds", "2", 0, {}}, {"x/B.dds", "1", 0, {}}, {"a/c", "4", 0, {}},
      {"a-b/c", "3", 0, {}},   {"same", "b", 0, {}},    {"same", "a", 0, {}},
  };
  EXPECT_EQ(hashText(files),
            R"([["a-b/c","3"],["a/c","4"],["same","a"],["same","b"],["x/B.dds","1"],)"
            R"(["x/a.dds","2"]])");
}

TEST(BuildTest, ListsFilesWithHashSizeAndTimeInByteOrder) {
  testing::TempDir dir;
  dir.WriteFile("x/a.dds", "aaaa");
  dir.WriteFile("x/B.dds", "bb");
  dir.WriteFile("a/c", "c");
  dir.WriteFile("a-b/c", "");
  SetModTime(dir.Join("x/a.dds"), 1'600'000'000);
  auto m = Build(dir.path(), nullptr, platform::RealFileSystem());
  ASSERT_TRUE(m) << m.error().text();
  // Sorting is by whole path, not folder by folder: the name "a" sorts before "a-b", yet a-b/c
  // comes before a/c.
  EXPECT_EQ(Paths(*m), (std::vector<std::string>{"a-b/c", "a/c", "x/B.dds", "x/a.dds"}));
  EXPECT_EQ(m->Total, 7);
  const File& a = m->Files[3];
  EXPECT_EQ(a.Hash, platform::Sha256Hex("aaaa"));
  EXPECT_EQ(a.Size, 4);
  EXPECT_EQ(a.ModTime, 1'600'000'000'000'000'000LL);
}

// The kept names show where letter case and kind matter. The ".crv" prefix is matched exactly, so
// .CRVdata and .CRVfolder stay, while .CRV-TMP goes because the fixed names match in any case. The
// ".tmp" ending leaves out files only, so b.TMP stays for its case and x.tmp is entered because it
// is a folder.
TEST(BuildTest, LeavesOutTheAgentsEntriesAndSystemFiles) {
  testing::TempDir dir;
  for (const char* rel :
       {"description.lua", "Thumbs.db", "sub/DESKTOP.INI", "sub/.CRV.JSON", ".crv.json",
        ".crv.json.tmp", ".CRVdata", ".crvdatb", "a.tmp", "b.TMP", "sub/b.tmp", ".crv-tmp/x.dds",
        ".CRV-TMP/y.dds", ".crvstage/z.dds", "sub/.crv-tmp/w.dds", "sub/Thumbs.db/inner.dds",
        "x.tmp/in.dds", "sub/keep.dds", ".CRVfolder/kept.dds"}) {
    dir.WriteFile(rel, rel);
  }
  auto m = Build(dir.path(), nullptr, platform::RealFileSystem());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(Paths(*m),
            (std::vector<std::string>{".CRVdata", ".CRVfolder/kept.dds", "b.TMP", "description.lua",
                                      "sub/keep.dds", "x.tmp/in.dds"}));
}

// The skip rules apply to entries below the root; the same name as a subfolder would be left out.
TEST(BuildTest, TheWalkedFolderIsEnteredWhateverItsName) {
  testing::TempDir dir;
  dir.WriteFile(".crv-tmp/description.lua", "x");
  auto m = Build(dir.Join(".crv-tmp"), nullptr, platform::RealFileSystem());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(Paths(*m), (std::vector<std::string>{"description.lua"}));
}

TEST(BuildTest, CacheSkipsUnchangedFilesAndRehashesChangedOnes) {
  testing::TempDir dir;
  dir.WriteFile("same.dds", "same");
  dir.WriteFile("grows.dds", "1");
  dir.WriteFile("touched.dds", "touched");
  dir.WriteFile("edited.dds", "old!");
  for (const char* f : {"same.dds", "grows.dds", "touched.dds", "edited.dds"}) {
    SetModTime(dir.Join(f), 1'600'000'000);
  }
  Cache cache;
  // An entry with no file behind it: the first build adds four to it, giving the five checked
  // below.
  cache["gone.dds"] = File{"gone.dds", "00", 1, 5};
  CountingFileSystem fs(platform::RealFileSystem());
  auto first = Build(dir.path(), &cache, fs);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs.opened.load(), 4);
  EXPECT_EQ(cache.size(), 5u) << "entries are added, never removed";
  const Cache before = cache;

  dir.WriteFile("grows.dds", "12");  // another size, same time
  // Writing the file gave it a new time; putting the old one back leaves the size as the only
  // difference.
  SetModTime(dir.Join("grows.dds"), 1'600'000'000);
  SetModTime(dir.Join("touched.dds"), 1'600'000'100);  // same content, another time
  dir.WriteFile("edited.dds", "new!");                 // same size, another time
  SetModTime(dir.Join("edited.dds"), 1'600'000'200);
  fs.opened = 0;
  auto second = Build(dir.path(), &cache, fs);
  ASSERT_TRUE(second);
  EXPECT_EQ(fs.opened.load(), 3) << "same.dds came from the cache";
  EXPECT_EQ(cache["same.dds"], before.at("same.dds"));
  EXPECT_EQ(cache["grows.dds"].Hash, platform::Sha256Hex("12"));
  EXPECT_EQ(cache["touched.dds"].Hash, before.at("touched.dds").Hash);
  // The content and hash are unchanged, but the new time must be stored, or every later build
  // would read the file again.
  EXPECT_EQ(cache["touched.dds"].ModTime, 1'600'000'100'000'000'000LL);
  EXPECT_EQ(cache["edited.dds"].Hash, platform::Sha256Hex("new!"));
  EXPECT_TRUE(cache.contains("gone.dds"));
  EXPECT_EQ(second->Files.size(), 4u);
  EXPECT_EQ(second->Total, 4 + 2 + 7 + 4);

  // Nothing changed since the second build, so a single open here would mean that one of its three
  // new hashes was not stored.
  fs.opened = 0;
  ASSERT_TRUE(Build(dir.path(), &cache, fs));
  EXPECT_EQ(fs.opened.load(), 0) << "everything cached now";
}

TEST(BuildTest, CacheEntryWithoutTimeNeverMatches) {
  testing::TempDir dir;
  dir.WriteFile("a.dds", "content");
  Cache cache;
  // The size equals that of "content", 7 bytes, so only the missing time keeps the entry from
  // matching. The made-up hash would show in the manifest if it were used.
  cache["a.dds"] = File{"a.dds", std::string(64, '0'), 7, std::nullopt};
  CountingFileSystem fs(platform::RealFileSystem());
  auto m = Build(dir.path(), &cache, fs);
  ASSERT_TRUE(m);
  EXPECT_EQ(fs.opened.load(), 1);
  EXPECT_EQ(m->Files[0].Hash, platform::Sha256Hex("content"));
}

TEST(BuildTest, FileTimeOutsideTheWritableRangeIsNeverCached) {
  testing::TempDir dir;
  dir.WriteFile("far.dds", "far");
  // A time past 2262 (which the listing gives as the largest count); the C++ library cannot
  // set one, so the listing is doctored.
  class FarFuture : public CountingFileSystem {
   public:
    using CountingFileSystem::CountingFileSystem;
    // Goes through CountingFileSystem so that opens are still counted; a failed listing is passed
    // on untouched.
    Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override {
      auto entries = CountingFileSystem::ReadDir(path);
      if (entries) {
        for (auto& e : *entries) e.info.mtime_ns = std::numeric_limits<std::int64_t>::max();
      }
      return entries;
    }
  } fs(platform::RealFileSystem());
  Cache cache;
  ASSERT_TRUE(Build(dir.path(), &cache, fs));
  ASSERT_TRUE(Build(dir.path(), &cache, fs));
  // One open for each build: the entry the first one stored has no time, so the second cannot
  // match it.
  EXPECT_EQ(fs.opened.load(), 2);
  EXPECT_FALSE(cache["far.dds"].ModTime.has_value());
}

TEST(BuildTest, FailuresEndTheBuild) {
  testing::TempDir dir;
  dir.WriteFile("a.dds", "a");
  dir.WriteFile("locked/b.dds", "b");
  dir.WriteFile("c.dds", "c");

  auto missing = Build(dir.Join("missing"), nullptr, platform::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  CountingFileSystem unlistable(platform::RealFileSystem());
  unlistable.unlistable = "locked";
  auto denied = Build(dir.path(), nullptr, unlistable);
  ASSERT_FALSE(denied);
  // The whole text is compared to show that Build hands on the file system's failure without
  // adding to it.
  EXPECT_EQ(denied.error().text(), "open " + dir.Join("locked") + ": Permission denied");

  CountingFileSystem vanishing(platform::RealFileSystem());
  // The listing still shows c.dds and only opening it fails, as when a file is deleted between the
  // walk and the hashing.
  vanishing.vanish = "c.dds";
  Cache cache;
  auto vanished = Build(dir.path(), &cache, vanishing);
  ASSERT_FALSE(vanished);
  EXPECT_TRUE(IsNotFound(vanished.error()));
  EXPECT_EQ(vanished.error().text(), "open " + dir.Join("c.dds") + ": No such file or directory");
}

TEST(BuildTest, LinkToAFileIsReadThrough) {
  testing::TempDir dir;
  testing::TempDir outside;
  // The target lives in a second temporary folder, so the walk can reach it only through the link.
  const std::string target = outside.WriteFile("target.dds", "target content");
  dir.WriteFile("description.lua", "");
  CRV_SYMLINK_OR_SKIP(target, dir.Join("linked.dds"), false);
  auto m = Build(dir.path(), nullptr, platform::RealFileSystem());
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(Paths(*m), (std::vector<std::string>{"description.lua", "linked.dds"}));
  EXPECT_EQ(m->Files[1].Hash, platform::Sha256Hex("target content"));
  // "target content" is 14 bytes; the size of the link itself would also make Total wrong.
  EXPECT_EQ(m->Files[1].Size, 14) << "the size of what was hashed";
}

TEST(BuildTest, LinkToAFolderFailsTheBuild) {
  testing::TempDir dir;
  testing::TempDir outside;
  outside.WriteFile("sub/x.dds", "x");
  dir.WriteFile("description.lua", "");
  CRV_SYMLINK_OR_SKIP(outside.Join("sub"), dir.Join("linked"), true);
  // The link counts as a file but cannot be read as one. The build fails instead of leaving it
  // out, which would give a manifest that silently lacks the folder's content.
  EXPECT_FALSE(Build(dir.path(), nullptr, platform::RealFileSystem()));
  // A linked livery folder itself is not entered either.
  auto root = Build(dir.Join("linked"), nullptr, platform::RealFileSystem());
  ASSERT_FALSE(root);
}

TEST(HashFileTest, StreamsLargeFiles) {
  testing::TempDir dir;
  // Five full read blocks and 5 bytes more, so the loop runs several times and ends on a short
  // read.
  std::string content(5 * 256 * 1024 + 5, '\0');
  // The i / 13 term makes the blocks differ. 262144 * 7 is a multiple of 256, so i * 7 alone would
  // repeat the same bytes in each block, and a block hashed twice or out of order could go
  // unnoticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 13);
  const std::string path = dir.WriteFile("big.dds", content);
  // value_or turns a failure into a plain mismatch, so the test reports it and goes on.
  EXPECT_EQ(HashFile(path, platform::RealFileSystem()).value_or("<failed>"),
            platform::Sha256Hex(content));
  EXPECT_EQ(HashFile(dir.WriteFile("empty", ""), platform::RealFileSystem()).value_or("<failed>"),
            kEmptySha);
  auto missing = HashFile(dir.Join("missing"), platform::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_FALSE(HashFile(dir.path(), platform::RealFileSystem()))
      << "a folder cannot be read as a file";
}

TEST(HashFileTest, ReadFailureInTheMiddleIsReturned) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("big.dds", std::string(3'000'000, 'x'));
  // Reads fail once a megabyte has been read, as on a disk with a bad sector there.
  class FailingLater : public platform::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& p) override {
      auto file = target().OpenRead(p);
      if (!file) return file;
      // Wraps the real file and owns it, so both are closed together when HashFile drops its
      // pointer.
      struct File : platform::ReadableFile {
        std::unique_ptr<platform::ReadableFile> real;
        std::size_t read = 0;
        Result<std::size_t> Read(char* buf, std::size_t n) override {
          // Checked before reading, so the block that crosses the limit still succeeds. With full
          // reads of 262144 bytes, four give 1048576 and the fifth fails, well before the 3000000
          // bytes end.
          if (read >= 1'000'000) return Fail(Error(kSystem, "read: Input/output error"));
          auto got = real->Read(buf, n);
          if (got) read += *got;
          return got;
        }
      };
      auto failing = std::make_unique<File>();
      failing->real = std::move(*file);
      return std::unique_ptr<platform::ReadableFile>(std::move(failing));
    }
  } fs(platform::RealFileSystem());
  auto hash = HashFile(path, fs);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().text(), "read: Input/output error");
}

TEST(HasDescriptionTest, OnlyDirectlyInTheFolderInAnyCase) {
  EXPECT_TRUE(HasDescription(Manifest{{{"Description.LUA", "h", 0, {}}}, 0}));
  // The match stands second here: the search must not stop at the first entry, nor rely on the
  // list being sorted.
  EXPECT_TRUE(
      HasDescription(Manifest{{{"a.dds", "h", 0, {}}, {"DESCRIPTION.lua", "h", 0, {}}}, 0}));
  EXPECT_FALSE(HasDescription(Manifest{{{"sub/description.lua", "h", 0, {}}}, 0}));
  EXPECT_FALSE(HasDescription(Manifest{}));
}

}  // namespace
}  // namespace crv::manifest
