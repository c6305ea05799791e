/*
 * Exercises the real file system and the helpers that take a FileSystem (atomic rewrite, tree
 * walk, recursive removal) against entries on disk. Each test starts from its own TempDir, sets up
 * files, folders or links there, acts through the interface and then checks both the result and
 * what is left in the folder. Tests that cannot do without a link skip where the system refuses to
 * make one. The failure paths of walking and removing are driven by a forwarding file system that
 * refuses to list one folder name and passes other listings to the real one.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "base/path.h"
#include "platform/fs_links.h"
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
  // The bound is 1,600,000,000 seconds after the Unix epoch, in nanoseconds; a current time left
  // in seconds, milliseconds or microseconds would fall far below it.
  EXPECT_GT(info->mtime_ns, 1'600'000'000'000'000'000LL);

  const std::string b = dir.WriteFile("b.txt", "old");
  // The destination already holds "old", so this rename must replace it; RenameNoReplace is the
  // call that refuses.
  ASSERT_TRUE(fs.Rename(a, b));
  EXPECT_EQ(dir.ReadFile("b.txt"), "hello");
  EXPECT_FALSE(dir.Exists("a.txt"));
}

TEST(FileSystemTest, MissingFilesAreRecognisable) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  // The parent folder is missing as well as the file. Windows has a separate error code for that
  // case, and IsNotFound must accept it too.
  const std::string missing = dir.Join("nope/config.json");
  // The braces build an initializer_list with Error objects of its own, so they stay valid after
  // the temporary results they came from are gone.
  for (const Error& e :
       {fs.ReadFile(missing).error(), fs.Stat(missing).error(), fs.RemoveFile(missing).error()}) {
    EXPECT_TRUE(IsNotFound(e)) << e.text();
    EXPECT_NE(e.text().find(missing), std::string::npos) << "the path is named: " << e.text();
  }
}

TEST(FileSystemTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string deep = dir.Join("x/y/z");
  ASSERT_TRUE(fs.MakeDirs(deep, 0700));
  // The second call meets the finished path and must succeed, whereas MakeDir reports kExists for
  // an existing folder.
  ASSERT_TRUE(fs.MakeDirs(deep, 0700));
  EXPECT_EQ(fs.Stat(deep)->kind, FileKind::kDirectory);

  dir.WriteFile("file", "x");
  // A regular file stands where a parent folder is needed. On POSIX the stat of "file/sub" fails,
  // the recursion turns to "file", finds that it exists but is no folder, and returns ENOTDIR
  // before any mkdir.
  auto r = fs.MakeDirs(dir.Join("file/sub"), 0700);
  EXPECT_FALSE(r);
}

TEST(FileSystemTest, AppendFileAppends) {
  testing::TempDir dir;
  const std::string log = dir.WriteFile("agent.log", "one\n");
  {
    // Close is not called here; the end of the scope destroys the file before the content is read
    // back. On POSIX each Append goes straight to the descriptor, so no buffered text depends on a
    // Close.
    auto f = RealFileSystem().OpenAppend(log, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Append("two\n"));
    ASSERT_TRUE((*f)->Append("three\n"));
  }
  EXPECT_EQ(dir.ReadFile("agent.log"), "one\ntwo\nthree\n");
}

TEST(FileSystemTest, AtomicRewriteReplacesWholeFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  // The old text is longer than the new one, so overwriting in place without truncating would
  // leave a visible tail after "new".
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

namespace stdfs = std::filesystem;

// On Windows a path built from plain chars is read in the active code page. Going through char8_t
// marks the bytes as UTF-8, so a non-ASCII name reaches the same file on both systems.
stdfs::path U8(std::string_view s) {
  return stdfs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// Whole seconds: the C runtime of the Windows build sets no finer times.
void SetModTime(const std::string& path, std::int64_t unix_seconds) {
  const std::chrono::sys_seconds t{std::chrono::seconds(unix_seconds)};
  // The epoch of file_clock is up to the library, so the Unix time is converted with from_sys
  // rather than by reusing its count.
  stdfs::last_write_time(U8(path), std::chrono::file_clock::from_sys(t));
}

// This must be a macro: GTEST_SKIP returns from the function it stands in, which has to be the
// test body. `made` is scoped to the if, so one test can use the macro more than once.
#define CRV_SYMLINK_OR_SKIP(target, link, directory)             \
  if (auto made = CreateSymlink(target, link, directory); !made) \
  GTEST_SKIP() << "symbolic links cannot be made on this system: " << made.error().text()

// Fails every listing of a folder named "bad".
class FailingListing : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Only the last path component is compared, so a folder named "bad" fails at any depth. The word
  // "injected" lets a test tell this failure from a real one.
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    if (base::path::Base(path) == "bad") return Fail(Error(kSystem, "list " + path + ": injected"));
    return target().ReadDir(path);
  }
};

TEST(FileSystemTest, LstatGivesKindSizeTimeAndIdentity) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string a = dir.WriteFile("a.bin", "12345678");
  // Same size and content as a.bin, so that only the identity can tell the two apart below.
  const std::string b = dir.WriteFile("b.bin", "12345678");
  SetModTime(a, 1'000'000'000);

  auto info = fs.Lstat(a);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->kind, FileKind::kRegular);
  EXPECT_EQ(info->size, 8);
  // 1,000,000,000 seconds times 1,000,000,000 is 10^18 nanoseconds, which fits in an int64 (limit
  // about 9.22 * 10^18), so the value must come back exactly.
  EXPECT_EQ(info->mtime_ns, 1'000'000'000'000'000'000LL);
  EXPECT_FALSE(IsReparsePoint(*info));
  ASSERT_TRUE(info->id.has_value());

  auto folder = fs.Lstat(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, FileKind::kDirectory);
  EXPECT_FALSE(IsReparsePoint(*folder));

  // The same file through another spelling of its path is the same object; another file is not.
  auto again = fs.Lstat(base::path::Join(dir.path(), ".", "a.bin"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(SameObject(*info, *again));
  EXPECT_FALSE(SameObject(*info, *fs.Lstat(b)));
  EXPECT_FALSE(SameObject(*info, FileInfo{}));  // no identity, no answer

  auto missing = fs.Lstat(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(FileSystemTest, LstatSeesTheLinkAndStatItsTarget) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string target = dir.Join("target");
  ASSERT_TRUE(fs.MakeDir(target, 0700));
  dir.WriteFile("target/f.txt", "abc");
  const std::string link = dir.Join("link");
  CRV_SYMLINK_OR_SKIP(target, link, true);

  auto own = fs.Lstat(link);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, FileKind::kLink);
  EXPECT_TRUE(IsReparsePoint(*own));

  auto followed = fs.Stat(link);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->kind, FileKind::kDirectory);
  EXPECT_TRUE(SameObject(*followed, *fs.Stat(target)));
  // A link is an object with its own identity; only following it, as Stat does above, arrives at
  // the folder's.
  EXPECT_FALSE(SameObject(*own, *fs.Lstat(target)));

  // A dangling link still exists as an entry, but has no target.
  const std::string dangling = dir.Join("dangling");
  // An assertion is enough here, because the macro above has already ended the test if links
  // cannot be made. The target does not have to exist when the link is created.
  ASSERT_TRUE(CreateSymlink(dir.Join("gone"), dangling, false));
  EXPECT_EQ(fs.Lstat(dangling)->kind, FileKind::kLink);
  ASSERT_FALSE(fs.Stat(dangling));
  // Stat answers the same for a dangling link as for a missing path; a caller that must tell them
  // apart needs Lstat.
  EXPECT_TRUE(IsNotFound(fs.Stat(dangling).error()));
}

TEST(FileSystemTest, JunctionIsAReparsePoint) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  ASSERT_TRUE(fs.MakeDir(dir.Join("target"), 0700));
  const std::string junction = dir.Join("junction");
  // CreateJunction fails everywhere but on Windows, so the rest runs only there.
  if (auto made = CreateJunction(dir.Join("target"), junction); !made) {
    GTEST_SKIP() << "junctions cannot be made on this system: " << made.error().text();
  }
  auto own = fs.Lstat(junction);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, FileKind::kLink);
  EXPECT_TRUE(IsReparsePoint(*own));
  EXPECT_TRUE(SameObject(*fs.Stat(junction), *fs.Stat(dir.Join("target"))));
  // On Windows a junction is a directory entry, which the plain file deletion call refuses, so
  // this covers a case that ordinary files do not.
  ASSERT_TRUE(fs.RemoveFile(junction));  // the junction goes, its target stays
  EXPECT_EQ(fs.Lstat(dir.Join("target"))->kind, FileKind::kDirectory);
}

TEST(FileSystemTest, ReadDirListsOwnKindsInByteOrder) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  dir.WriteFile("b.txt", "bb");
  dir.WriteFile("C.txt", "C");  // upper case sorts first
  dir.WriteFile("é.txt", "");
  dir.WriteFile("a/inner.txt", "x");
  SetModTime(dir.Join("b.txt"), 1'234'567'890);

  auto entries = fs.ReadDir(dir.path());
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  // The first bytes are 0x43 for "C", 0x61 for "a", 0x62 for "b" and 0xC3 for the UTF-8 "é". It
  // sorts last because std::string compares chars as unsigned values. The folder "a" is listed
  // without its inner.txt, since a listing covers one level.
  EXPECT_EQ(names, (std::vector<std::string>{"C.txt", "a", "b.txt", "é.txt"}));
  EXPECT_EQ((*entries)[1].info.kind, FileKind::kDirectory);
  EXPECT_EQ((*entries)[2].info.kind, FileKind::kRegular);
  EXPECT_EQ((*entries)[2].info.size, 2);
  EXPECT_EQ((*entries)[2].info.mtime_ns, 1'234'567'890'000'000'000LL);

  ASSERT_TRUE(fs.MakeDir(dir.Join("empty"), 0700));
  // An empty folder is a success with no entries; "." and ".." must not show up.
  auto empty = fs.ReadDir(dir.Join("empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = fs.ReadDir(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().text();
}

TEST(FileSystemTest, ReadDirDoesNotFollowEntryLinks) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  dir.WriteFile("real/f.txt", "x");
  CRV_SYMLINK_OR_SKIP(dir.Join("real"), dir.Join("link"), true);
  auto entries = fs.ReadDir(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "link");
  // Reporting the target's kind here would make the link look like a folder and lead a recursive
  // caller through it.
  EXPECT_EQ((*entries)[0].info.kind, FileKind::kLink);
  EXPECT_EQ((*entries)[1].info.kind, FileKind::kDirectory);
  // The folder named by a link is listed.
  auto through = fs.ReadDir(dir.Join("link"));
  ASSERT_TRUE(through);
  EXPECT_EQ(through->size(), 1u);
}

TEST(FileSystemTest, WalkVisitsDepthFirstInByteOrderAndSkipsSubtrees) {
  testing::TempDir dir;
  dir.WriteFile("b/x.txt", "");
  dir.WriteFile("b/skip/deep.txt", "");
  dir.WriteFile("a.txt", "");
  dir.WriteFile("c/y.txt", "");
  std::vector<std::string> seen;
  auto r = Walk(RealFileSystem(), dir.path(), [&](const WalkEntry& e) -> Result<WalkAction> {
    // Depth and relative path go into one string, so a single list checks both along with the
    // order. ToSlash makes the expected text the same on Windows.
    seen.push_back(std::to_string(e.depth) + ":" + base::path::ToSlash(e.rel));
    EXPECT_EQ(e.path, e.depth == 0 ? dir.path() : base::path::Join(dir.path(), e.rel));
    EXPECT_EQ(e.name, base::path::Base(e.path));
    // kSkipDir prunes what lies below an entry, not the entry: "b/skip" is still recorded, but
    // deep.txt is not.
    return e.name == "skip" ? WalkAction::kSkipDir : WalkAction::kContinue;
  });
  ASSERT_TRUE(r) << r.error().text();
  // The root comes first, at depth 0 with an empty relative path. The content of a folder follows
  // it directly, so "b/skip" and "b/x.txt" come before "c".
  EXPECT_EQ(seen, (std::vector<std::string>{"0:", "1:a.txt", "1:b", "2:b/skip", "2:b/x.txt", "1:c",
                                            "2:c/y.txt"}));
}

TEST(FileSystemTest, WalkNeverEntersLinks) {
  testing::TempDir dir;
  dir.WriteFile("outside/secret.txt", "x");
  dir.WriteFile("tree/own.txt", "x");
  CRV_SYMLINK_OR_SKIP(dir.Join("outside"), dir.Join("tree/link"), true);
  std::set<std::string> seen;
  auto r = Walk(RealFileSystem(), dir.Join("tree"), [&](const WalkEntry& e) -> Result<WalkAction> {
    seen.insert(base::path::ToSlash(e.rel));
    return WalkAction::kContinue;
  });
  ASSERT_TRUE(r);
  // The link is visited as an entry, but "link/secret.txt" is absent because nothing behind it is
  // listed.
  EXPECT_EQ(seen, (std::set<std::string>{"", "link", "own.txt"}));

  // A link as the root is visited, not entered.
  seen.clear();
  ASSERT_TRUE(
      Walk(RealFileSystem(), dir.Join("tree/link"), [&](const WalkEntry& e) -> Result<WalkAction> {
        EXPECT_EQ(e.info.kind, FileKind::kLink);
        seen.insert(e.rel);
        return WalkAction::kContinue;
      }));
  EXPECT_EQ(seen, (std::set<std::string>{""}));
}

TEST(FileSystemTest, WalkFailuresEndTheWalkUnlessHandled) {
  testing::TempDir dir;
  dir.WriteFile("bad/hidden.txt", "");
  dir.WriteFile("good/seen.txt", "");
  FailingListing fs(RealFileSystem());
  std::vector<std::string> seen;
  const WalkFunc visit = [&](const WalkEntry& e) -> Result<WalkAction> {
    seen.push_back(base::path::ToSlash(e.rel));
    return WalkAction::kContinue;
  };

  auto failed = Walk(fs, dir.path(), visit);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("injected"), std::string::npos);
  // A folder is visited before it is listed, so "bad" is recorded although its listing fails.
  // "good" sorts after it and is never reached.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "bad"}));

  seen.clear();
  std::vector<std::string> errors;
  auto handled =
      Walk(fs, dir.path(), visit, [&](const std::string& path, const Error&) -> Result<> {
        // Returning success from this handler drops the failure and lets the walk go on; an error
        // is not passed on to the caller.
        errors.push_back(base::path::Base(path));
        return {};
      });
  ASSERT_TRUE(handled);
  // Compared with the first walk, "good" and its file now follow; only the content of "bad" stays
  // unseen.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "bad", "good", "good/seen.txt"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"bad"}));

  // The visitor's own failure ends the walk with that failure.
  auto stopped = Walk(RealFileSystem(), dir.path(), [](const WalkEntry& e) -> Result<WalkAction> {
    if (e.name == "seen.txt") return Fail("visitor refused");
    return WalkAction::kContinue;
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "visitor refused");

  // A missing root is a failure of the walk itself, unlike RemoveAll, which accepts a missing
  // path.
  auto missing = Walk(RealFileSystem(), dir.Join("missing"), visit);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(FileSystemTest, CreateExclusiveRefusesAnyExistingEntry) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string path = dir.Join("new.bin");
  {
    auto f = fs.CreateExclusive(path, 0644);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE((*f)->Write("part one, "));
    // The second write must continue where the first ended, not start again at the beginning.
    ASSERT_TRUE((*f)->Write("part two"));
    ASSERT_TRUE((*f)->Close());
  }
  EXPECT_EQ(dir.ReadFile("new.bin"), "part one, part two");

  auto again = fs.CreateExclusive(path, 0644);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kExists)) << again.error().text();
  // The refused call must not have truncated the file on its way to failing.
  EXPECT_EQ(dir.ReadFile("new.bin"), "part one, part two");

  ASSERT_TRUE(fs.MakeDir(dir.Join("folder"), 0700));
  EXPECT_FALSE(fs.CreateExclusive(dir.Join("folder"), 0644));
  // A missing parent must be reported as not found, so that callers do not mistake it for a name
  // already taken.
  auto no_parent = fs.CreateExclusive(dir.Join("missing/x"), 0644);
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(IsNotFound(no_parent.error()));
}

TEST(FileSystemTest, CreateExclusiveRefusesADanglingLink) {
  testing::TempDir dir;
  CRV_SYMLINK_OR_SKIP(dir.Join("elsewhere"), dir.Join("link"), false);
  // A plain creating open would follow the link and make "elsewhere". An exclusive one counts the
  // link itself as an existing entry, whether or not its target exists.
  auto f = RealFileSystem().CreateExclusive(dir.Join("link"), 0644);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(kExists)) << f.error().text();
  EXPECT_FALSE(dir.Exists("elsewhere"));
}

TEST(FileSystemTest, OpenReadStreamsTheContent) {
  testing::TempDir dir;
  std::string content(200'000, 'x');
  // The letters repeat every 26 bytes, and 4096 is 157 * 26 + 14, so neighbouring chunks start at
  // different letters and a swap would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = dir.WriteFile("big.bin", content);
  auto f = RealFileSystem().OpenRead(path);
  ASSERT_TRUE(f);
  std::string read;
  char buf[4096];
  for (;;) {
    // 200,000 bytes need at least 49 reads of up to 4096. Only a count of zero means the end; a
    // short read does not.
    auto n = (*f)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    read.append(buf, *n);
  }
  EXPECT_EQ(read, content);

  auto missing = RealFileSystem().OpenRead(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(FileSystemTest, MakeDirAndRemoveDirHandleOneFolder) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string one = dir.Join("one");
  ASSERT_TRUE(fs.MakeDir(one, 0700));
  auto again = fs.MakeDir(one, 0700);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kExists));
  // The parent "a" does not exist, and MakeDir, unlike MakeDirs, does not create it.
  auto deep = fs.MakeDir(dir.Join("a/b"), 0700);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(IsNotFound(deep.error()));

  dir.WriteFile("one/f.txt", "x");
  EXPECT_FALSE(fs.RemoveDir(one));  // not empty
  ASSERT_TRUE(fs.RemoveFile(dir.Join("one/f.txt")));
  ASSERT_TRUE(fs.RemoveDir(one));
  EXPECT_FALSE(dir.Exists("one"));
}

TEST(FileSystemTest, RenameMovesFoldersAndReplacesFiles) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  dir.WriteFile("from/inner.txt", "inner");
  ASSERT_TRUE(fs.Rename(dir.Join("from"), dir.Join("to")));
  EXPECT_EQ(dir.ReadFile("to/inner.txt"), "inner");
  EXPECT_FALSE(dir.Exists("from"));

  dir.WriteFile("new.txt", "new");
  dir.WriteFile("old.txt", "old");
  ASSERT_TRUE(fs.Rename(dir.Join("new.txt"), dir.Join("old.txt")));
  EXPECT_EQ(dir.ReadFile("old.txt"), "new");
}

TEST(FileSystemTest, RenameNoReplaceNeverReplaces) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  dir.WriteFile("new.txt", "new");
  dir.WriteFile("old.txt", "old");
  // The refusal must leave both names as they were. On POSIX this holds with the kernel's
  // no-replace flag and also with the fallback to a hard link, which fails on an existing name
  // before the source is unlinked.
  auto r = fs.RenameNoReplace(dir.Join("new.txt"), dir.Join("old.txt"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kExists)) << r.error().text();
  EXPECT_EQ(dir.ReadFile("old.txt"), "old");
  EXPECT_EQ(dir.ReadFile("new.txt"), "new");

  ASSERT_TRUE(fs.RenameNoReplace(dir.Join("new.txt"), dir.Join("free.txt")));
  EXPECT_EQ(dir.ReadFile("free.txt"), "new");
  EXPECT_FALSE(dir.Exists("new.txt"));
}

TEST(FileSystemTest, RemoveFileRemovesALinkButNotItsTarget) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  dir.WriteFile("target/keep.txt", "keep");
  CRV_SYMLINK_OR_SKIP(dir.Join("target"), dir.Join("link"), true);
  ASSERT_TRUE(fs.RemoveFile(dir.Join("link")));
  // Lstat looks at the entry itself, so its failure shows that the link is gone and says nothing
  // about the target.
  EXPECT_FALSE(fs.Lstat(dir.Join("link")));
  EXPECT_EQ(dir.ReadFile("target/keep.txt"), "keep");
}

TEST(FileSystemTest, RemoveAllRemovesATreeButNothingBehindItsLinks) {
  testing::TempDir dir;
  FileSystem& fs = RealFileSystem();
  dir.WriteFile("tree/a/b/c.txt", "c");
  dir.WriteFile("tree/top.txt", "t");
  dir.WriteFile("outside/keep.txt", "keep");
  // Failing to make the link does not end the test, since the other checks hold without it; the
  // message below tells whether a link was in the tree.
  const bool linked = CreateSymlink(dir.Join("outside"), dir.Join("tree/a/link"), true).has_value();

  ASSERT_TRUE(RemoveAll(fs, dir.Join("tree")));
  EXPECT_FALSE(dir.Exists("tree"));
  EXPECT_EQ(dir.ReadFile("outside/keep.txt"), "keep") << "linked: " << linked;
  EXPECT_TRUE(RemoveAll(fs, dir.Join("tree"))) << "a missing path is fine";

  const std::string file = dir.WriteFile("single.txt", "x");
  // The root may be a plain file as well as a folder.
  ASSERT_TRUE(RemoveAll(fs, file));
  EXPECT_FALSE(dir.Exists("single.txt"));
}

TEST(FileSystemTest, RemoveAllReportsTheFirstFailureAndGoesOn) {
  testing::TempDir dir;
  dir.WriteFile("tree/bad/x.txt", "x");
  dir.WriteFile("tree/good/y.txt", "y");
  FailingListing fs(RealFileSystem());
  auto r = RemoveAll(fs, dir.Join("tree"));
  ASSERT_FALSE(r);
  // The listing failure comes first and must be the one returned; a later one, such as from
  // removing a folder that still holds something, must not take its place.
  EXPECT_NE(r.error().text().find("injected"), std::string::npos);
  EXPECT_TRUE(dir.Exists("tree/bad/x.txt"));
  // "good" sorts after "bad", so its absence shows that the removal carried on past the failure.
  EXPECT_FALSE(dir.Exists("tree/good"));
}

}  // namespace
}  // namespace crv::platform
