// Build on several threads: the same result as on one, the first failure in walk order,
// cancellation, and entries that are no files.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/path.h"
#include "dcs/livery.h"
#include "manifest/manifest.h"
#include "platform/fs_links.h"
#include "platform/fs_special.h"
#include "platform/sha256.h"
#include "testing/deadline.h"
#include "testing/temp_dir.h"

namespace crv::manifest {
namespace {

// Told from the path separator at run time, so the code that depends on it is compiled on every
// platform.
bool WindowsBuild() { return base::path::kSeparator == '\\'; }

// The cache as the state file holds it.
std::string cacheText(const Cache& cache) {
  base::JsonWriter out(1, base::JsonEscape::kHtmlSafe);
  WriteCache(out, cache);
  return out.Take();
}

// Distinct content of a given size.
std::string Content(std::size_t size, unsigned seed) {
  // The i / 97 term keeps the bytes from repeating every 256 positions, which i * 31 alone would
  // do. For seed 3, byte 100 is (3100 + 21 + 1) & 0xFF = 50. Seeds 256 apart give the same bytes,
  // so files with such seeds differ only through their sizes.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 31 + seed * 7 + i / 97) & 0xFF);
  return s;
}

// Wraps the real file system: counts the files open for reading at once (and the most seen),
// fails opening the files whose names are in `vanish` and listing the folder `unlistable`, and
// serves files whose names begin with "endless" as content without end (until endless_end). Safe on
// any thread.
class ObservedFileSystem : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override {
    const std::string name = base::path::Base(path);
    if (vanish.contains(name)) {
      // The wait below gives up mu_ while it sleeps, so another thread can come in here and record
      // the failure that the held file waits for.
      std::unique_lock lock(mu_);
      if (name == held) {
        // The limit keeps a build that never reaches another vanishing file from hanging. If
        // another opening has already failed, the wait returns at once.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return failed_ > 0; });
      }
      // Counted only after the wait, so that the held file cannot satisfy its own condition.
      ++failed_;
      changed_.notify_all();
      return Fail(Error(kNotFound, "open " + path + ": No such file or directory"));
    }
    std::unique_ptr<platform::ReadableFile> inner;
    // An endless file is not opened on disk: `inner` stays null, and that is how Read knows to
    // make the content up.
    if (!name.starts_with("endless")) {
      auto real = target().OpenRead(path);
      if (!real) return real;
      inner = std::move(*real);
    }
    // Only openings that succeed get this far, and the wrapper's destructor takes back the count
    // added below, so open_ follows the lifetime of the returned object.
    auto file = std::make_unique<Observed>(*this, std::move(inner));
    {
      std::lock_guard lock(mu_);
      ++open_;
      most_open_ = std::max(most_open_, open_);
    }
    changed_.notify_all();
    return std::unique_ptr<platform::ReadableFile>(std::move(file));
  }

  Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override {
    // Matched by the last path element alone, wherever in the tree the folder lies.
    if (base::path::Base(path) == unlistable) {
      return Fail(Error(kSystem, "open " + path + ": Permission denied"));
    }
    return target().ReadDir(path);
  }

  int MostOpen() {
    std::lock_guard lock(mu_);
    return most_open_;
  }

  // Waits until `n` files are open at once; false when that has not happened within `limit`.
  bool WaitOpen(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return open_ >= n; });
  }

  // This set, `held` and `unlistable` are plain fields that the hashing threads read, so they are
  // set before Build starts and left alone while it runs.
  std::set<std::string> vanish;
  // One of `vanish` whose opening fails only once opening another has failed, so that a later
  // file's failure comes first in time.
  std::string held;
  std::string unlistable;
  // Set, files without end come to an end after all.
  std::atomic<bool> endless_end = false;

 private:
  class Observed : public platform::ReadableFile {
   public:
    Observed(ObservedFileSystem& fs, std::unique_ptr<platform::ReadableFile> inner)
        : fs_(fs), inner_(std::move(inner)) {}
    // Uses the outer object's mutex, so every file must be gone before the file system is. Nothing
    // is signalled here because WaitOpen waits only for the count to rise.
    ~Observed() override {
      std::lock_guard lock(fs_.mu_);
      --fs_.open_;
    }
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (inner_) return inner_->Read(buf, n);
      // Returning 0 marks the end of the content. The flag is atomic because the test sets it
      // while hashing threads are reading, and Read takes no lock.
      if (fs_.endless_end) return 0;
      // The whole buffer is filled each time, so a reader always gets more data and never finishes
      // by itself.
      std::fill_n(buf, n, 'e');
      return n;
    }

   private:
    ObservedFileSystem& fs_;
    std::unique_ptr<platform::ReadableFile> inner_;
  };

  // Guards the three counts below. changed_ is signalled when open_ or failed_ goes up, the two
  // changes that something waits for.
  std::mutex mu_;
  std::condition_variable changed_;
  int open_ = 0;
  int most_open_ = 0;
  int failed_ = 0;
};

// `fill` writes the case's files into a new temporary folder.
struct FolderCase {
  const char* name;
  std::function<void(const testing::TempDir&)> fill;
};

// The build with one thread is the reference. Each other count must give the same files, total,
// hashes and cache text, whatever order the threads finish in.
TEST(BuildThreadsTest, EveryThreadCountGivesTheOneThreadResult) {
  const FolderCase folders[] = {
      {"empty", [](const testing::TempDir&) {}},
      {"one file", [](const testing::TempDir& d) { d.WriteFile("description.lua", "-- x"); }},
      {"many small files",
       [](const testing::TempDir& d) {
         // The sizes run from 0 to just under 5000 bytes and wrap first at i = 136, where 5032 %
         // 5000 gives 32. File 0 is empty, so hashing no content is covered too.
         for (unsigned i = 0; i < 300; ++i) {
           d.WriteFile("part" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".lua",
                       Content(i * 37 % 5000, i));
         }
       }},
      {"one large file",
       [](const testing::TempDir& d) { d.WriteFile("textures/body.dds", Content(9'000'007, 1)); }},
      {"large and small mixed",
       [](const testing::TempDir& d) {
         // The six multiples of 7 below 40 get about 1.5 MB and the others 101 to 139 bytes, so
         // small files finish while large ones are still being hashed.
         for (unsigned i = 0; i < 40; ++i) {
           d.WriteFile("t/f" + std::to_string(i) + ".dds",
                       Content(i % 7 == 0 ? 1'500'000 + i : 100 + i, i));
         }
       }},
      {"nested folders",
       [](const testing::TempDir& d) {
         d.WriteFile("a/b/c/d/e/f/g.dds", "deep");
         d.WriteFile("a/b/x.dds", "x");
         // '-' comes before '/' in byte order, so "a-b/c" sorts before "a/c", although the folder
         // name "a" sorts before "a-b". Walk order and the order of Manifest::Files can therefore
         // differ, and Build has to sort.
         d.WriteFile("a-b/c", "dash");
         d.WriteFile("a/c", "slash");
         d.WriteFile("A/B.dds", "upper");
         d.WriteFile("empty-folder/.crv-tmp/hidden.dds", "hidden");
       }},
      {"ignored names",
       [](const testing::TempDir& d) {
         // The listed names are compared in lower case, so Thumbs.db and DESKTOP.INI drop out. The
         // ".tmp" ending is compared as written and for files only: a.tmp drops out, while b.TMP
         // and x.tmp/in.dds stay.
         for (const char* rel : {"description.lua", "Thumbs.db", "sub/DESKTOP.INI", ".crv.json",
                                 "a.tmp", "b.TMP", ".crv-tmp/x.dds", ".CRVdata", "sub/keep.dds",
                                 "sub/.crvstage/y.dds", "x.tmp/in.dds"}) {
           d.WriteFile(rel, rel);
         }
       }},
  };
  for (const FolderCase& folder : folders) {
    SCOPED_TRACE(folder.name);
    testing::TempDir dir;
    folder.fill(dir);
    ObservedFileSystem fs(platform::RealFileSystem());
    Cache one_cache;
    auto one = Build(dir.path(), &one_cache, fs, {.threads = 1});
    ASSERT_TRUE(one) << one.error().text();
    // Hashing one at a time never has two files open, and an empty folder opens none.
    EXPECT_EQ(fs.MostOpen(), one->Files.empty() ? 0 : 1);
    const std::string one_cache_text = cacheText(one_cache);
    // 0 leaves the choice to Build, which takes the default count, or one thread in background
    // mode. The bound on open files is checked only for the explicit counts.
    for (int threads : {2, 3, 8, 0}) {
      SCOPED_TRACE(threads);
      // The file system and cache are new for each count, so no hash comes from an earlier build
      // and MostOpen starts from zero.
      ObservedFileSystem observed(platform::RealFileSystem());
      Cache cache;
      auto many = Build(dir.path(), &cache, observed, {.threads = threads});
      ASSERT_TRUE(many) << many.error().text();
      // File's equality covers ModTime as well, which the manifest hash leaves out.
      EXPECT_EQ(many->Files, one->Files);
      EXPECT_EQ(many->Total, one->Total);
      EXPECT_EQ(hashText(many->Files), hashText(one->Files));
      EXPECT_EQ(many->Hash(), one->Hash());
      EXPECT_EQ(cacheText(cache), one_cache_text);
      if (threads > 0) {
        EXPECT_LE(observed.MostOpen(), threads) << "files in flight";
      }
      // Without a cache every file is hashed again, and the entries must still be the same.
      auto uncached = Build(dir.path(), nullptr, observed, {.threads = threads});
      ASSERT_TRUE(uncached);
      EXPECT_EQ(uncached->Files, one->Files);
    }
  }
}

TEST(BuildThreadsTest, TheFirstFailureInWalkOrderWinsAndTheCacheHoldsWhatCameBefore) {
  testing::TempDir dir;
  // Walk order: a.dds, c.dds, locked/b.dds, m/f00.dds ... m/f39.dds, z.dds.
  std::vector<std::string> order = {"a.dds", "c.dds", "locked/b.dds"};
  for (int i = 0; i < 40; ++i)
    order.push_back("m/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".dds");
  order.push_back("z.dds");
  // One seed serves all files and the sizes differ by index, so the content of a cached entry can
  // be rebuilt from its Size alone.
  for (std::size_t i = 0; i < order.size(); ++i) dir.WriteFile(order[i], Content(20'000 + i, 3));

  // `before` is the failing entry's index in `order`: m/f20.dds follows three files and f00 to
  // f19, hence 23. In the third case the walk ends at "locked", so z.dds is never listed and only
  // a.dds and c.dds are hashed. In the fourth, c.dds fails ahead of the folder and wins.
  const struct {
    std::set<std::string> vanish;
    std::string held;  // with several threads
    std::string unlistable;
    std::string failure;  // relative to the folder
    std::size_t before;   // files of `order` hashed before it
  } cases[] = {
      {{"z.dds", "f20.dds", "c.dds"}, "c.dds", "", "open {c.dds}: No such file or directory", 1},
      {{"z.dds", "f20.dds"}, "f20.dds", "", "open {m/f20.dds}: No such file or directory", 23},
      {{"z.dds"}, "", "locked", "open {locked}: Permission denied", 2},
      {{"c.dds"}, "", "locked", "open {c.dds}: No such file or directory", 1},
      {{"z.dds"}, "", "", "open {z.dds}: No such file or directory", 43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    std::string want = c.failure;
    // The braces mark a relative path to be replaced by the full one. In "open {c.dds}" they stand
    // at 5 and 11, so 7 characters give way to the joined path.
    const std::size_t open = want.find('{');
    const std::size_t close = want.find('}');
    want.replace(open, close - open + 1, dir.Join(want.substr(open + 1, close - open - 1)));
    Cache want_cache;
    for (std::size_t i = 0; i < c.before; ++i) {
      want_cache[order[i]];  // the keys are what matters here
    }
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      ObservedFileSystem fs(platform::RealFileSystem());
      fs.vanish = c.vanish;
      // On one thread the held file would come first with nobody left to fail before it, and the
      // opening would sit out its whole time limit.
      if (threads > 1) fs.held = c.held;
      fs.unlistable = c.unlistable;
      Cache cache;
      auto m = Build(dir.path(), &cache, fs, {.threads = threads});
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), want);
      std::vector<std::string> keys, want_keys;
      for (const auto& [k, f] : cache) {
        keys.push_back(k);
        EXPECT_EQ(f.Hash, platform::Sha256Hex(Content(f.Size, 3))) << k;
      }
      // Both maps iterate in key order, so the two key lists can be compared directly.
      for (const auto& [k, f] : want_cache) want_keys.push_back(k);
      EXPECT_EQ(keys, want_keys);
    }
  }
}

TEST(BuildThreadsTest, AStopEndsTheBuildWhileFilesAreBeingHashed) {
  testing::TempDir dir;
  // The files really exist, so the walk lists them; the wrapper replaces the content of the
  // endless ones when they are opened.
  for (const char* name : {"endless1.dds", "endless2.dds", "endless3.dds", "later.dds"}) {
    dir.WriteFile(name, "x");
  }
  ObservedFileSystem fs(platform::RealFileSystem());
  {
    // Runs before the threaded build because MostOpen keeps its highest value for the life of
    // `fs`. With the stop already requested, the walk fails on its first entry and Build returns
    // before hashing.
    std::stop_source stopped;
    stopped.request_stop();
    auto m = Build(dir.path(), nullptr, fs, {.stop = stopped.get_token()});
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(kCancelled));
    EXPECT_EQ(fs.MostOpen(), 0) << "nothing is read after a stop";
  }

  std::stop_source stop;
  Cache cache;
  Result<Manifest> m = Fail("not run");
  // Declared after everything the lambda refers to, so that on an early exit the thread is joined
  // before those objects are destroyed.
  std::jthread builder(
      [&] { m = Build(dir.path(), &cache, fs, {.stop = stop.get_token(), .threads = 3}); });
  // Three files without end, hashed at once: only the stop can end this build.
  EXPECT_TRUE(fs.WaitOpen(3, std::chrono::seconds(30))) << "three files hashed at once";
  stop.request_stop();
  // Setting endless_end makes the reads report the end of the content, so the thread can be joined
  // even if the stop had no effect.
  EXPECT_TRUE(testing::FinishesWithin(
      std::chrono::seconds(30), [&] { builder.join(); }, [&] { fs.endless_end = true; }))
      << "the stop did not end the build";
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kCancelled));
  EXPECT_EQ(m.error().text(), "manifest " + dir.path() + ": cancelled");
  // The three endless files occupy all three threads and none is completed, so no entry may reach
  // the cache.
  EXPECT_TRUE(cache.empty());
}

// Opening the writing end releases a reader that waits for a writer on a named pipe.
void ReleasePipeReader(const std::string& path) { std::ofstream writer(path); }

TEST(BuildSpecialEntriesTest, BuildFailsNamingTheEntryAndScanStillListsTheFolder) {
  if (WindowsBuild()) GTEST_SKIP() << "a Windows folder holds no such entries";
  const struct {
    const char* name;  // inside the livery folder
    const char* what;  // empty: the entry is ignored by name and the build succeeds
    std::function<Result<>(const std::string&)> make;
  } cases[] = {
      {"textures/pipe.dds", "a named pipe", platform::CreateNamedPipe},
      {"socket.lua", "a socket", platform::CreateSocketEntry},
      {"device.dds", "a character device",
       [](const std::string& path) {
         // Without the privilege to make a device node, a link to one stands in.
         if (platform::CreateNullDeviceNode(path)) return Result<>();
         // The walk looks through a link with Stat, so the link leads to the same device.
         return platform::CreateSymlink("/dev/null", path, false);
       }},
      {".crv.json", "", platform::CreateNamedPipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const std::string livery = root.Join("Liveries/F-16C_50/Strange");
    // The one ordinary file, which is why the build that ignores the entry ends with a single
    // file.
    root.WriteFile("Liveries/F-16C_50/Strange/description.lua", "livery = {}");
    const std::string entry = base::path::Join(livery, base::path::FromSlash(c.name));
    ASSERT_TRUE(platform::RealFileSystem().MakeDirs(base::path::Dir(entry), 0700));
    ASSERT_TRUE(c.make(entry));

    Result<Manifest> m = Fail("not run");
    // Opening a named pipe for reading can block until a writer appears, so the build runs under a
    // deadline and the release opens the writing end.
    ASSERT_TRUE(testing::FinishesWithin(
        std::chrono::seconds(30), [&] { m = Build(livery, nullptr, platform::RealFileSystem()); },
        [&] { ReleasePipeReader(entry); }))
        << "the build waited";
    if (*c.what == '\0') {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->Files.size(), 1u);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), "open " + entry + ": not a regular file but " + c.what);
    }

    const dcs::Root r{"DCS", root.path(), root.Join("Liveries")};
    Result<std::vector<dcs::Livery>> found = Fail("not run");
    ASSERT_TRUE(testing::FinishesWithin(
        std::chrono::seconds(30), [&] { found = dcs::Scan(r, platform::RealFileSystem()); },
        [&] { ReleasePipeReader(entry); }))
        << "the scan waited";
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].Name, "Strange");
    // No case yields a marker, not even the one where a pipe bears the name .crv.json.
    EXPECT_FALSE((*found)[0].Marker.has_value());
  }
}

}  // namespace
}  // namespace crv::manifest
