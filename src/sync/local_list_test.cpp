// The page's list of livery folders: kept while the folders look the same, the changed ones
// read again when they change, all of them when the caller says they did.

#include "sync/local_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/path.h"
#include "dcs/marker.h"
#include "testing/temp_dir.h"

namespace crv::sync {
namespace {

// Counts the files read: a scan reads each livery folder's marker, the look at the folders none.
class CountingFiles : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Result<std::string> ReadFile(const std::string& path) override {
    ++reads;
    return ForwardingFileSystem::ReadFile(path);
  }
  std::atomic<int> reads{0};
};

// "aircraft/name" of each folder `list` gives for `root`, with "*" after one that carries a
// marker.
std::vector<std::string> Names(LocalList& list, const dcs::Root& root) {
  std::vector<std::string> out;
  auto got = list.Get({root});
  EXPECT_TRUE(got) << got.error().text();
  for (const dcs::Livery& l : got ? **got : std::vector<dcs::Livery>{})
    out.push_back(l.Aircraft + "/" + l.Name + (l.Marker ? "*" : ""));
  return out;
}

TEST(LocalListTest, KeptUntilTheFoldersChangeOrTheCallerSaysTheyDid) {
  testing::TempDir dir;
  CountingFiles fs(platform::RealFileSystem());
  dcs::Root root{"DCS", dir.Join("DCS"), dir.Join("DCS/Liveries")};
  const auto add = [&](const std::string& rel) {
    dir.WriteFile("DCS/Liveries/" + rel + "/description.lua", "livery = {}\n");
  };
  add("A-10CII/x");
  add("A-10CII/y");
  LocalList list(fs);
  const auto names = [&] { return Names(list, root); };
  EXPECT_EQ(names(), (std::vector<std::string>{"A-10CII/x", "A-10CII/y"}));
  EXPECT_GT(fs.reads, 0);
  fs.reads = 0;
  EXPECT_EQ(names(), (std::vector<std::string>{"A-10CII/x", "A-10CII/y"}));
  EXPECT_EQ(fs.reads, 0) << "an unchanged tree is not scanned again";

  const std::string liveries = dir.Join("DCS/Liveries");
  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> want;
    int reads;  // the folders read again: only the ones that changed, unless the caller spoke
  } changes[] = {
      {"a livery folder added beside others", [&] { add("A-10CII/z"); },
       {"A-10CII/x", "A-10CII/y", "A-10CII/z"}, 1},
      {"a new aircraft folder", [&] { add("F-16C_50/w"); },
       {"A-10CII/x", "A-10CII/y", "A-10CII/z", "F-16C_50/w"}, 1},
      {"a livery folder removed",
       [&] { std::filesystem::remove_all(liveries + "/A-10CII/y"); },
       {"A-10CII/x", "A-10CII/z", "F-16C_50/w"}, 0},
      {"a livery folder renamed",
       [&] { std::filesystem::rename(liveries + "/A-10CII/x", liveries + "/A-10CII/v"); },
       {"A-10CII/v", "A-10CII/z", "F-16C_50/w"}, 1},
      {"a marker written, and the caller says so",
       [&] {
         ASSERT_TRUE(dcs::WriteMarker(liveries + "/F-16C_50/w", 1, 2, 3, std::string(64, 'a'),
                                      "0.1.0", platform::RealFileSystem()));
         list.Invalidate();
       },
       {"A-10CII/v", "A-10CII/z", "F-16C_50/w*"}, 3},
      // Rewritten in place, the marker changes no folder's time: only the caller can tell.
      {"a marker damaged in place, and the caller says so",
       [&] {
         std::ofstream(liveries + "/F-16C_50/w/" + dcs::kMarkerFile, std::ios::trunc) << "{";
         list.Invalidate();
       },
       {"A-10CII/v", "A-10CII/z", "F-16C_50/w"}, 3},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.change();
    fs.reads = 0;
    EXPECT_EQ(names(), c.want);
    EXPECT_EQ(fs.reads, c.reads);
  }
  // Another set of DCS folders is another list.
  dcs::Root other{"DCS.openbeta", dir.Join("DCS.openbeta"), dir.Join("DCS.openbeta/Liveries")};
  dir.WriteFile("DCS.openbeta/Liveries/AV8BNA/u/description.lua", "livery = {}\n");
  auto both = list.Get({root, other});
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->size(), 4u);
  auto only_other = list.Get({other});
  ASSERT_TRUE(only_other);
  ASSERT_EQ((*only_other)->size(), 1u);
  EXPECT_EQ((**only_other)[0].Name, "u");
}

// Counts the files read, and shows the livery folders named in `times` with those times, as a
// file system that keeps coarse times would show a folder changed twice within one tick.
class TimedFiles : public CountingFiles {
 public:
  using CountingFiles::CountingFiles;
  Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override {
    auto entries = CountingFiles::ReadDir(path);
    if (entries) {
      for (platform::DirEntry& e : *entries) {
        if (auto t = times.find(e.name); t != times.end()) e.info.mtime_ns = t->second;
      }
    }
    return entries;
  }
  std::map<std::string, std::int64_t> times;
};

// The end of a cycle reads again what changed since the cycle began, and only that.
TEST(LocalListTest, ARefreshReadsWhatChangedSinceAndKeepsTheRest) {
  const auto nanos = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const auto now = std::chrono::system_clock::now();
  testing::TempDir dir;
  TimedFiles fs(platform::RealFileSystem());
  const dcs::Root root{"DCS", dir.Join("DCS"), dir.Join("DCS/Liveries")};
  for (const char* rel : {"A-10CII/x", "A-10CII/y", "F-16C_50/z"}) {
    dir.WriteFile(std::string("DCS/Liveries/") + rel + "/description.lua", "livery = {}\n");
  }
  const std::int64_t hour_ago = nanos(now - std::chrono::hours(1));
  fs.times = {{"x", hour_ago}, {"y", hour_ago}, {"z", hour_ago}};
  LocalList list(fs);
  const auto names = [&] { return Names(list, root); };
  ASSERT_EQ(names(), (std::vector<std::string>{"A-10CII/x", "A-10CII/y", "F-16C_50/z"}));
  fs.reads = 0;
  list.Refresh({root}, nanos(now - std::chrono::seconds(1)));
  EXPECT_EQ(fs.reads, 0) << "a cycle that changed nothing reads nothing";

  // A cycle begins; x changes, a page looks, and the marker comes within the same tick: the
  // folder's time stays what the look saw.
  fs.times["x"] = nanos(now);
  EXPECT_EQ(names(), (std::vector<std::string>{"A-10CII/x", "A-10CII/y", "F-16C_50/z"}));
  ASSERT_TRUE(dcs::WriteMarker(dir.Join("DCS/Liveries/A-10CII/x"), 1, 2, 3, std::string(64, 'a'),
                               "0.1.0", platform::RealFileSystem()));
  fs.reads = 0;
  EXPECT_EQ(names(), (std::vector<std::string>{"A-10CII/x", "A-10CII/y", "F-16C_50/z"}))
      << "the look cannot tell";
  EXPECT_EQ(fs.reads, 0);

  list.Refresh({root}, nanos(now - std::chrono::seconds(1)));
  EXPECT_EQ(fs.reads, 1) << "only the folder changed since the cycle began";
  fs.reads = 0;
  EXPECT_EQ(names(), (std::vector<std::string>{"A-10CII/x*", "A-10CII/y", "F-16C_50/z"}));
  EXPECT_EQ(fs.reads, 0) << "the refreshed list is kept";
}

}  // namespace
}  // namespace crv::sync
