// An install and an update killed at every step. The agent's file system dies at call n (that
// call and every later one fail, as if the process had been killed just before it), for every
// n from 1 to the number of calls a clean run makes; then a new agent, as after a restart (new
// objects, the state as it was last saved, the real file system without its flush to the
// device), reconciles the same folders.
// Every time the folder must hold exactly the version, every byte of the user's must be in the
// folder or the trash, nothing may be left in staging, the marker and the managed record on
// disk must agree, and one more cycle must find nothing to do.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "api/client.h"
#include "base/path.h"
#include "base/version.h"
#include "dcs/marker.h"
#include "sync/installer.h"
#include "sync/reconciler.h"
#include "sync/trash.h"
#include "testing/sync_world.h"

namespace crv::sync {
namespace {

using testing::Bytes;
using testing::DevFile;
using testing::FaultFileSystem;
using testing::FsOp;

using Version = std::pair<api::SyncPool, api::SyncLivery>;

constexpr char kAircraft[] = "F-16C_50";
constexpr char kName[] = "Blue";
constexpr char kDescription[] = "livery = {}\n";

// The real file system without the flush to the device: a killed process loses nothing the
// operating system holds, so flushing only costs time here (hundreds of times per loop).
class Unflushed final : public platform::ForwardingFileSystem {
 public:
  Unflushed() : ForwardingFileSystem(platform::RealFileSystem()) {}
  Result<> Sync(const std::string&) override { return {}; }
};

Unflushed& Disk() {
  static Unflushed disk;
  return disk;
}

// The folders one run works in: an agent directory and a DCS folder of its own.
struct Place {
  std::string top;  // holds both; removed after the run
  std::string agent_dir;
  dcs::Root root;
  std::string folder;  // the livery folder
};

// What one sync cycle gave; none when the state could not even be loaded.
struct CycleResult {
  std::optional<Reconciled> reconciled;
  bool saved = false;
};

// Every entry below `dir` but folders, by its path relative to `dir` with "/": the bytes of a
// regular file, "<not a regular file>" for anything else.
std::map<std::string, std::string> Entries(const std::string& dir) {
  platform::FileSystem& fs = platform::RealFileSystem();
  std::map<std::string, std::string> out;
  auto visit = [&](const platform::WalkEntry& e) -> Result<platform::WalkAction> {
    if (e.depth == 0 || e.info.kind == platform::FileKind::kDirectory) {
      return platform::WalkAction::kContinue;
    }
    auto bytes = fs.ReadFile(e.path);
    out[base::path::ToSlash(e.rel)] =
        e.info.kind == platform::FileKind::kRegular && bytes ? *bytes : "<not a regular file>";
    return platform::WalkAction::kContinue;
  };
  static_cast<void>(platform::Walk(
      fs, dir, visit, [](const std::string&, const Error&) -> Result<> { return {}; }));
  return out;
}

// Every entry below `dir`, folders included, as relative paths with "/".
std::vector<std::string> Below(const std::string& dir) {
  std::vector<std::string> out;
  static_cast<void>(platform::Walk(
      platform::RealFileSystem(), dir,
      [&](const platform::WalkEntry& e) -> Result<platform::WalkAction> {
        if (e.depth > 0) out.push_back(base::path::ToSlash(e.rel));
        return platform::WalkAction::kContinue;
      },
      [](const std::string&, const Error&) -> Result<> { return {}; }));
  return out;
}

class InstallCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CRV_NEED_DEVSERVICE(url_);
    ASSERT_TRUE(w_.Start(url_));
  }

  Version Publish(const std::vector<DevFile>& files) {
    auto v = w_.Publish(kAircraft, kName, files);
    EXPECT_TRUE(v) << v.error().text();
    auto found = w_.Find(v ? v->livery_id : 0);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : Version{};
  }

  Place NewPlace(std::int64_t n) {
    Place p;
    p.top = w_.dir.Join("run" + std::to_string(n));
    p.agent_dir = base::path::Join(p.top, "agent");
    p.root.Variant = "DCS";
    p.root.Path = base::path::Join(p.top, "Saved Games", "DCS");
    p.root.Liveries = base::path::Join(p.root.Path, "Liveries");
    p.folder = base::path::Join(p.root.Liveries, kAircraft, kName);
    platform::FileSystem& fs = platform::RealFileSystem();
    EXPECT_TRUE(fs.MakeDirs(p.agent_dir, 0755));
    EXPECT_TRUE(fs.MakeDirs(p.root.Liveries, 0755));
    return p;
  }

  // One sync cycle of an agent that starts afresh on `fs`, as the engine runs it: the state
  // loaded as the last save left it, `v` reconciled into the place's DCS folder, the state
  // saved.
  CycleResult Cycle(platform::FileSystem& fs, const Place& p, const Version& v) {
    CycleResult out;
    auto loaded = state::State::Load(p.agent_dir, fs);
    if (!loaded) return out;
    state::State& st = **loaded;
    const std::string token = w_.device.token;
    auto client = api::Client::New(
        url_, [token] { return token; }, kVersion, fs);
    auto log = Log::NewLog(p.agent_dir, fs, [](const std::string&) {});
    testing::RecordingProgress progress;
    Trash trash(fs, base::path::Join(p.agent_dir, "trash"));
    HeldFiles held(fs, [] { return false; }, [](std::stop_token, std::chrono::milliseconds) { return true; });
    Installer installer(*client, st, fs, *log, progress, trash, held, p.agent_dir, kVersion);
    Reconciler reconciler(st, fs, *log, progress, installer, kVersion);
    out.reconciled =
        reconciler.Reconcile(std::stop_token(), {p.root}, {}, {}, NameClaims(), v.first, v.second);
    std::lock_guard lock(st);
    st.LastSync = "2026-01-01T00:00:00Z";
    out.saved = static_cast<bool>(st.Save());
    return out;
  }

  // A clean cycle with the real file system that must install `v`.
  void Install(const Place& p, const Version& v) {
    const CycleResult r = Cycle(Disk(), p, v);
    ASSERT_TRUE(r.reconciled);
    ASSERT_EQ(r.reconciled->state, LiveryState::kInstalled);
    ASSERT_TRUE(r.saved);
  }

  // After a recovery cycle `r` with the real file system: the checks of the header comment.
  // `files` is the content of `v`; `user` the files of the user's that were in the folder.
  void Check(const Place& p, const Version& v, const std::vector<DevFile>& files,
             const std::vector<DevFile>& user, const CycleResult& r) {
    ASSERT_TRUE(r.reconciled) << "the state left behind does not load";
    EXPECT_EQ(r.reconciled->state, LiveryState::kInstalled);
    EXPECT_EQ(r.reconciled->installed_version, v.second.VersionID);
    EXPECT_TRUE(r.saved);

    // Exactly the version, byte for byte, beside the marker.
    std::map<std::string, std::string> want;
    for (const DevFile& f : files) want[f.path] = f.content;
    std::map<std::string, std::string> got = Entries(p.folder);
    EXPECT_EQ(got.erase(dcs::kMarkerFile), 1u) << "no marker";
    EXPECT_EQ(got, want);

    // Each of the user's files in the folder or in the trash, under its own name.
    const std::map<std::string, std::string> trashed =
        Entries(base::path::Join(p.agent_dir, "trash"));
    for (const DevFile& u : user) {
      bool kept = false;
      if (auto there = got.find(u.path); there != got.end()) kept = there->second == u.content;
      for (const auto& [rel, content] : trashed) {
        kept = kept || (content == u.content &&
                        rel.find(std::string("/DCS/") + kAircraft + "/" + kName + "/" + u.path) !=
                            std::string::npos);
      }
      EXPECT_TRUE(kept) << "the user's " << u.path << " is lost";
    }

    EXPECT_EQ(Below(base::path::Join(p.agent_dir, "staging")), std::vector<std::string>{});

    // The marker and the record on disk agree, and both name the version.
    auto marker = dcs::ReadMarker(p.folder, platform::RealFileSystem());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->PoolID, v.first.PoolID);
    EXPECT_EQ(marker->LiveryID, v.second.ID);
    EXPECT_EQ(marker->VersionID, v.second.VersionID);
    EXPECT_EQ(marker->ManifestHash, v.second.ManifestHash);
    auto saved = state::State::Load(p.agent_dir, platform::RealFileSystem());
    ASSERT_TRUE(saved);
    {
      std::lock_guard lock(**saved);
      const auto& managed = (*saved)->Managed;
      ASSERT_EQ(managed.size(), 1u);
      EXPECT_EQ(managed.begin()->first, state::Key(p.root.Path, kAircraft, kName));
      const state::Managed& m = managed.begin()->second;
      EXPECT_EQ(m.PoolID, marker->PoolID);
      EXPECT_EQ(m.LiveryID, marker->LiveryID);
      EXPECT_EQ(m.VersionID, marker->VersionID);
      EXPECT_EQ(m.ManifestHash, marker->ManifestHash);
      ASSERT_TRUE(m.Files);
      std::map<std::string, std::int64_t> sizes, want_sizes;
      for (const auto& [rel, f] : *m.Files) sizes[rel] = f.Size;
      for (const DevFile& f : files)
        want_sizes[f.path] = static_cast<std::int64_t>(f.content.size());
      EXPECT_EQ(sizes, want_sizes);
      EXPECT_TRUE((*saved)->Conflicts.empty());
    }
    EXPECT_FALSE(
        platform::RealFileSystem().Lstat(base::path::Join(p.agent_dir, "state.json.corrupt")));

    // Settled: one more cycle touches nothing in the DCS folder, the staging or the trash.
    FaultFileSystem watching(Disk());
    const CycleResult again = Cycle(watching, p, v);
    ASSERT_TRUE(again.reconciled);
    EXPECT_EQ(again.reconciled->state, LiveryState::kInstalled);
    const std::string staging = base::path::Join(p.agent_dir, "staging");
    const std::string trash = base::path::Join(p.agent_dir, "trash");
    for (FsOp op : {FsOp::kRename, FsOp::kRenameNoReplace, FsOp::kRemoveFile, FsOp::kRemoveDir,
                    FsOp::kWrite, FsOp::kCreate, FsOp::kMakeDir, FsOp::kOpenAppend}) {
      for (const std::string& path : watching.Seen(op)) {
        EXPECT_FALSE(insideOrSame(p.root.Path, path) || insideOrSame(staging, path) ||
                     insideOrSame(trash, path))
            << "a settled folder is written to: " << path;
      }
    }
  }

  static bool insideOrSame(const std::string& dir, const std::string& path) {
    const std::string d = base::path::Clean(dir), c = base::path::Clean(path);
    return c == d ||
           (c.size() > d.size() && c.starts_with(d) && c[d.size()] == base::path::kSeparator);
  }

  // The clean run of `v` on a place made by `prepare` counts the calls; then, for every n up to
  // that count, a run killed at call n and a recovery, each checked. Returns the number of
  // crash points covered.
  std::int64_t KillAtEveryCall(const std::function<void(const Place&)>& prepare, const Version& v,
                               const std::vector<DevFile>& files,
                               const std::vector<DevFile>& user) {
    std::int64_t calls = 0;
    {
      SCOPED_TRACE("the clean run");
      const Place p = NewPlace(0);
      prepare(p);
      FaultFileSystem counting(Disk());
      counting.DieAtCall(0);
      const CycleResult r = Cycle(counting, p, v);
      calls = counting.CallsCounted();
      Check(p, v, files, user, r);
      EXPECT_TRUE(platform::RemoveAll(platform::RealFileSystem(), p.top));
    }
    std::int64_t covered = 0;
    for (std::int64_t n = 1; n <= calls && !HasFailure(); ++n) {
      SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(calls));
      const Place p = NewPlace(n);
      prepare(p);
      if (HasFailure()) break;
      {
        FaultFileSystem dying(Disk());
        dying.DieAtCall(n);
        static_cast<void>(Cycle(dying, p, v));
        EXPECT_TRUE(dying.Dead()) << "the run made fewer calls than the clean one";
        covered += dying.Dead() ? 1 : 0;
      }
      Check(p, v, files, user, Cycle(Disk(), p, v));
      EXPECT_TRUE(platform::RemoveAll(platform::RealFileSystem(), p.top));
    }
    return covered;
  }

  // Installs `from`, lets the user write `user` into the folder, then updates to `to`, killed
  // at every call; returns the number of crash points covered.
  std::int64_t UpdateKilledAtEveryCall(const std::vector<DevFile>& from,
                                       const std::vector<DevFile>& to,
                                       const std::vector<DevFile>& user) {
    const Version v1 = Publish(from);
    const Version v2 = Publish(to);
    if (HasFailure()) return 0;
    EXPECT_EQ(v2.second.ID, v1.second.ID);
    EXPECT_NE(v2.second.VersionID, v1.second.VersionID);
    if (HasFailure()) return 0;
    auto prepare = [&](const Place& p) {
      Install(p, v1);
      for (const DevFile& u : user) {
        ASSERT_TRUE(platform::RealFileSystem().WriteFile(
            base::path::Join(p.folder, base::path::FromSlash(u.path)), u.content, 0644));
      }
    };
    return KillAtEveryCall(prepare, v2, to, user);
  }

  void Report(const char* loop, std::int64_t covered) {
    RecordProperty("crash_points", static_cast<int>(covered));
    std::printf("%s: killed at each of %lld calls, each recovered\n", loop,
                static_cast<long long>(covered));
  }

  std::string url_;
  testing::SyncWorld w_;
};

const std::vector<DevFile> kVersion1 = {
    {"description.lua", kDescription},          {"textures/keep.dds", Bytes(3000, 1)},
    {"textures/change.dds", Bytes(3000, 2)},    {"textures/gone.dds", Bytes(1000, 3)},
    {"textures/gone_twin.dds", Bytes(1000, 3)},  // one content placed twice: a copy and a rename
};

// Some files change, some appear, some vanish.
const std::vector<DevFile> kVersion2 = {
    {"description.lua", kDescription},        {"textures/keep.dds", Bytes(3000, 1)},
    {"textures/change.dds", Bytes(2500, 12)}, {"decals/new.dds", Bytes(2000, 5)},
    {"decals/new_twin.dds", Bytes(2000, 5)},
};

// Only a file added: every file of the earlier version stays as it is, so a managed record
// left on the earlier version still finds its files unchanged.
const std::vector<DevFile> kVersion1Plus = {
    {"description.lua", kDescription},          {"textures/keep.dds", Bytes(3000, 1)},
    {"textures/change.dds", Bytes(3000, 2)},    {"textures/gone.dds", Bytes(1000, 3)},
    {"textures/gone_twin.dds", Bytes(1000, 3)}, {"textures/extra.dds", Bytes(1500, 7)},
};

TEST_F(InstallCrashTest, InstallKilledAtEveryCallRecovers) {
  const Version v = Publish(kVersion1);
  ASSERT_FALSE(HasFailure());
  const std::int64_t covered = KillAtEveryCall([](const Place&) {}, v, kVersion1, {});
  EXPECT_GT(covered, 20);
  Report("install", covered);
}

TEST_F(InstallCrashTest, UpdateKilledAtEveryCallRecovers) {
  // The user changed a file of the version and added one of their own.
  const std::int64_t covered = UpdateKilledAtEveryCall(
      kVersion1, kVersion2,
      {{"textures/keep.dds", Bytes(3100, 91)}, {"my notes.txt", "the user's own notes"}});
  EXPECT_GT(covered, 20);
  Report("update", covered);
}

TEST_F(InstallCrashTest, UpdateThatOnlyAddsAFileKilledAtEveryCallRecovers) {
  // A note of the user's own; the version's files are left as they came.
  const std::int64_t covered =
      UpdateKilledAtEveryCall(kVersion1, kVersion1Plus, {{"my notes.txt", "the user's own notes"}});
  EXPECT_GT(covered, 20);
  Report("update that only adds a file", covered);
}

}  // namespace
}  // namespace crv::sync
