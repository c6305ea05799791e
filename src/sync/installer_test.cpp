// Installing versions against the development service, with real files in a temporary folder.

#include "sync/installer.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/version.h"
#include "dcs/marker.h"
#include "platform/fs_links.h"
#include "platform/sha256.h"
#include "sync/conflict_error.h"
#include "sync/guards.h"
#include "testing/sync_world.h"

namespace crv::sync {
namespace {

using testing::Bytes;
using testing::DevFile;
using testing::FsOp;

constexpr char kDescription[] = "livery = {}\n";

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    CRV_NEED_DEVSERVICE(url);
    ASSERT_TRUE(w_.Start(url));
    trash_ = std::make_unique<Trash>(w_.fs, base::path::Join(w_.agent_dir, "trash"));
    held_ = std::make_unique<HeldFiles>(
        w_.fs, [this] { return game_runs_; },
        [this](std::stop_token, std::chrono::milliseconds d) {
          waits_.push_back(d);
          return true;
        });
    installer_ = std::make_unique<Installer>(*w_.client, *w_.state, w_.fs, *w_.log, w_.progress,
                                             *trash_, *held_, w_.agent_dir, kVersion);
  }
  void TearDown() override {
    if (w_.service) static_cast<void>(w_.service->ClearFaults());
  }

  // Publishes `files` as F-16C_50/Blue and returns the records the sync answer gives.
  std::pair<api::SyncPool, api::SyncLivery> Version(const std::vector<DevFile>& files,
                                                   const std::string& name = "Blue") {
    auto v = w_.Publish("F-16C_50", name, files);
    EXPECT_TRUE(v) << v.error().text();
    auto found = w_.Find(v ? v->livery_id : 0);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::pair<api::SyncPool, api::SyncLivery>{};
  }
  Result<> Install(const std::pair<api::SyncPool, api::SyncLivery>& v,
                   const std::string& name = "Blue") {
    return installer_->Install(stop_, w_.root, v.first, v.second, Folder(name));
  }
  std::string Folder(const std::string& name = "Blue") const { return w_.Folder("F-16C_50", name); }
  std::string Rel(const std::string& name_and_path) const {
    return "Saved Games/DCS/Liveries/F-16C_50/" + name_and_path;
  }
  std::size_t BlobRequests() {
    auto r = w_.Requests("/api/v1/agent/blobs/");
    EXPECT_TRUE(r);
    return r ? r->size() : 0;
  }
  // Every file under the trash folder, as paths relative to it with "/".
  std::vector<std::string> Trashed() {
    std::vector<std::string> out;
    static_cast<void>(platform::Walk(w_.fs, trash_->dir(), [&](const platform::WalkEntry& e) -> Result<platform::WalkAction> {
      if (e.info.kind == platform::FileKind::kRegular) out.push_back(base::path::ToSlash(e.rel));
      return platform::WalkAction::kContinue;
    }, [](const std::string&, const Error&) -> Result<> { return {}; }));
    return out;
  }

  testing::SyncWorld w_;
  std::unique_ptr<Trash> trash_;
  bool game_runs_ = false;
  std::vector<std::chrono::milliseconds> waits_;
  std::unique_ptr<HeldFiles> held_;
  std::unique_ptr<Installer> installer_;
  std::stop_token stop_;
};

TEST_F(InstallerTest, InstallsByteForByteWithMarkerRecordAndReport) {
  const std::string big = Bytes(300'000, 1);
  auto v = Version({{"description.lua", kDescription},
                    {"textures/a.dds", big},
                    {"textures/copy.dds", big},
                    {"empty.txt", ""}});
  ASSERT_TRUE(Install(v)) << "install";

  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/description.lua")), kDescription);
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/textures/a.dds")), big);
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/textures/copy.dds")), big);
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/empty.txt")), "");
  auto marker = dcs::ReadMarker(Folder(), w_.fs);
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, (dcs::Marker{v.first.PoolID, v.second.ID, v.second.VersionID,
                                  v.second.ManifestHash, kVersion}));
  {
    std::lock_guard lock(*w_.state);
    const auto it = w_.state->Managed.find(state::Key(w_.root.Path, "F-16C_50", "Blue"));
    ASSERT_NE(it, w_.state->Managed.end());
    EXPECT_EQ(it->second.VersionID, v.second.VersionID);
    EXPECT_EQ(it->second.RootPath, w_.root.Path);
    ASSERT_TRUE(it->second.Files);
    EXPECT_EQ(it->second.Files->size(), 4u);
    EXPECT_EQ(it->second.Files->at("textures/a.dds").Hash, platform::Sha256Hex(big));
  }
  // Two files of the same content: one fetch.
  EXPECT_EQ(BlobRequests(), 3u);
  const std::int64_t bytes = 300'000 + sizeof(kDescription) - 1;
  EXPECT_EQ(w_.progress.bytes_down(), bytes);
  auto downloads = w_.Downloads();
  ASSERT_TRUE(downloads);
  ASSERT_EQ(downloads->size(), 1u);
  EXPECT_EQ((*downloads)[0]["livery_id"], v.second.ID);
  EXPECT_EQ((*downloads)[0]["version_id"], v.second.VersionID);
  EXPECT_EQ((*downloads)[0]["bytes"], bytes);
  EXPECT_FALSE(w_.dir.Exists("agent/staging/F-16C_50"));
  EXPECT_TRUE(Trashed().empty());
}

TEST_F(InstallerTest, AMatchingFolderFetchesAndReportsNothing) {
  auto v = Version({{"description.lua", kDescription}, {"a.dds", Bytes(1000, 2)}});
  ASSERT_TRUE(Install(v));
  ASSERT_TRUE(w_.service->ClearRequests());
  // The marker is written again even so (here: after it was lost).
  ASSERT_TRUE(w_.fs.RemoveFile(base::path::Join(Folder(), dcs::kMarkerFile)));
  ASSERT_TRUE(Install(v));
  EXPECT_EQ(BlobRequests(), 0u);
  EXPECT_EQ(w_.Downloads()->size(), 1u);
  EXPECT_TRUE(dcs::ReadMarker(Folder(), w_.fs));

  // Without a managed record (the state file was lost) the install is reported with 0 bytes.
  {
    std::lock_guard lock(*w_.state);
    w_.state->Managed.clear();
  }
  ASSERT_TRUE(Install(v));
  EXPECT_EQ(BlobRequests(), 0u);
  auto downloads = w_.Downloads();
  ASSERT_EQ(downloads->size(), 2u);
  EXPECT_EQ((*downloads)[1]["bytes"], 0);
}

TEST_F(InstallerTest, UpdateReplacesOnlyWhatChangedAndTrashesTheRest) {
  auto v1 = Version({{"description.lua", kDescription},
                     {"textures/keep.dds", Bytes(5000, 3)},
                     {"textures/change.dds", Bytes(5000, 4)},
                     {"textures/gone.dds", Bytes(10, 5)}});
  ASSERT_TRUE(Install(v1));
  w_.dir.WriteFile(Rel("Blue/readme.txt"), "the user's note");
  ASSERT_TRUE(w_.service->ClearRequests());

  auto v2 = Version({{"description.lua", kDescription},
                     {"textures/keep.dds", Bytes(5000, 3)},
                     {"textures/change.dds", Bytes(5000, 6)},
                     {"textures/new.dds", Bytes(77, 7)}});
  ASSERT_EQ(v2.second.ID, v1.second.ID);
  ASSERT_TRUE(Install(v2));

  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/textures/change.dds")), Bytes(5000, 6));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/textures/new.dds")), Bytes(77, 7));
  EXPECT_FALSE(w_.dir.Exists(Rel("Blue/textures/gone.dds")));
  EXPECT_FALSE(w_.dir.Exists(Rel("Blue/readme.txt")));
  EXPECT_EQ(BlobRequests(), 2u);  // the changed and the new content only
  auto trashed = Trashed();
  std::sort(trashed.begin(), trashed.end());
  ASSERT_EQ(trashed.size(), 3u);
  for (const std::string& t : trashed) EXPECT_NE(t.find("/DCS/F-16C_50/Blue/"), std::string::npos) << t;
  EXPECT_TRUE(trashed[0].ends_with("Blue/readme.txt"));
  EXPECT_TRUE(trashed[1].ends_with("Blue/textures/change.dds"));
  EXPECT_TRUE(trashed[2].ends_with("Blue/textures/gone.dds"));
  EXPECT_EQ(dcs::ReadMarker(Folder(), w_.fs)->VersionID, v2.second.VersionID);
}

TEST_F(InstallerTest, ACorruptBlobIsFetchedOnceMoreThenFailsVerificationAndTouchesNothing) {
  const std::string content = Bytes(4000, 8);
  auto v = Version({{"description.lua", kDescription}, {"a.dds", content}});
  const std::string path = "/api/v1/agent/blobs/" + platform::Sha256Hex(content);
  // Once: the blob is fetched again at once and the install finishes.
  ASSERT_TRUE(w_.service->AddFault({{"kind", "corrupt"}, {"path_prefix", path}, {"count", 1}}));
  ASSERT_TRUE(Install(v));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/a.dds")), content);
  auto asked = w_.Requests(path);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->size(), 2u);

  // Twice: the install fails before touching the folder.
  auto v2 = Version({{"description.lua", kDescription}, {"a.dds", content}}, "Red");
  ASSERT_TRUE(w_.service->AddFault({{"kind", "corrupt"}, {"path_prefix", path}, {"count", 2}}));
  auto r = Install(v2, "Red");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "blob " + shortHash(platform::Sha256Hex(content)) +
                                  " failed verification; will retry");
  EXPECT_FALSE(IsConflict(r.error()));
  EXPECT_FALSE(w_.dir.Exists(Rel("Red")));
  // The next attempt fetches the bad content again and finishes.
  ASSERT_TRUE(Install(v2, "Red"));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Red/a.dds")), content);
}

TEST_F(InstallerTest, ContinuesAPartialBlobAndVerifiesTheWhole) {
  const std::string big = Bytes(200'000, 13);
  auto v = Version({{"description.lua", kDescription}, {"a.dds", big}});
  const std::string blob = base::path::Join(installer_->stagingDir(v.second),
                                            platform::Sha256Hex(big));
  ASSERT_TRUE(w_.fs.MakeDirs(base::path::Dir(blob), 0755));

  // A right prefix left by an interrupted attempt: only the rest is fetched.
  ASSERT_TRUE(w_.fs.WriteFile(blob, big.substr(0, 150'000), 0644));
  ASSERT_TRUE(Install(v));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/a.dds")), big);
  auto ranged = w_.Requests("/api/v1/agent/blobs/" + platform::Sha256Hex(big));
  ASSERT_TRUE(ranged);
  ASSERT_EQ(ranged->size(), 1u);
  EXPECT_EQ((*ranged)[0]["headers"]["Range"], "bytes=150000-");

  // A prefix that is not the blob's: the whole fails verification, goes, and is fetched again
  // from the start at once.
  ASSERT_TRUE(platform::RemoveAll(w_.fs, Folder()));
  {
    std::lock_guard lock(*w_.state);
    w_.state->Managed.clear();
  }
  ASSERT_TRUE(w_.fs.MakeDirs(base::path::Dir(blob), 0755));
  ASSERT_TRUE(w_.fs.WriteFile(blob, Bytes(150'000, 14), 0644));
  ASSERT_TRUE(Install(v));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/a.dds")), big);
  ranged = w_.Requests("/api/v1/agent/blobs/" + platform::Sha256Hex(big));
  ASSERT_TRUE(ranged);
  ASSERT_EQ(ranged->size(), 3u);
  EXPECT_EQ((*ranged)[1]["headers"]["Range"], "bytes=150000-");
  EXPECT_FALSE((*ranged)[2]["headers"].contains("Range")) << (*ranged)[2].dump();
}

TEST_F(InstallerTest, StagingLeftForAnotherVersionOrTooLongGoes) {
  auto v = Version({{"description.lua", kDescription}});
  const std::string staging = installer_->stagingDir(v.second);
  const std::string stale = base::path::Join(staging, std::string(64, '0'));
  ASSERT_TRUE(w_.fs.MakeDirs(staging, 0755));
  ASSERT_TRUE(w_.fs.WriteFile(stale, "an older version's blob", 0644));
  // An install that fails after fetching leaves only what this version needs.
  const std::string folder = Folder();
  w_.fs.FailOn(FsOp::kMakeDir, [folder](const std::string& p) { return p == folder; }, "disk full", 1);
  ASSERT_FALSE(Install(v));
  EXPECT_FALSE(w_.fs.Lstat(stale));
  auto left = w_.fs.ReadDir(staging);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);

  // Pruning removes a livery's staging once nothing in it changed for 14 days.
  const auto now = std::chrono::system_clock::now();
  installer_->PruneStaging(now);
  EXPECT_TRUE(w_.fs.Lstat(staging));
  installer_->PruneStaging(now + std::chrono::hours(24 * 15));
  EXPECT_FALSE(w_.fs.Lstat(staging));
  EXPECT_FALSE(w_.dir.Exists("agent/staging/F-16C_50"));
}

TEST_F(InstallerTest, FileInUseIsAnOrdinaryFailureFinishedNextTime) {
  auto v1 = Version({{"description.lua", kDescription}, {"a.dds", Bytes(100, 9)}, {"b.dds", Bytes(100, 10)}});
  ASSERT_TRUE(Install(v1));
  auto v2 = Version({{"description.lua", kDescription}, {"a.dds", Bytes(100, 11)}, {"b.dds", Bytes(100, 12)}});
  // Held open by the game: it can be neither renamed nor deleted.
  w_.fs.FailOn(FsOp::kRename, testing::FaultFileSystem::Named("b.dds"), "The process cannot access the file", 1);
  w_.fs.FailOn(FsOp::kRemoveFile, testing::FaultFileSystem::Named("b.dds"), "The process cannot access the file", 1);
  auto r = Install(v2);
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsConflict(r.error()));
  EXPECT_TRUE(r.error().text().starts_with("b.dds is in use (is DCS running?): ")) << r.error().text();
  auto marker = dcs::ReadMarker(Folder(), w_.fs);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->VersionID, 0);  // provisional
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/a.dds")), Bytes(100, 11));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/b.dds")), Bytes(100, 10));
  ASSERT_EQ(Trashed().size(), 1u);  // a.dds only: b.dds never left the folder

  ASSERT_TRUE(w_.service->ClearRequests());
  w_.fs.Clear();
  ASSERT_TRUE(Install(v2));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/b.dds")), Bytes(100, 12));
  EXPECT_EQ(dcs::ReadMarker(Folder(), w_.fs)->VersionID, v2.second.VersionID);
  // The staging folder kept what was fetched: nothing is fetched again.
  EXPECT_EQ(BlobRequests(), 0u);
  // The file placed by the first attempt is known by its size and time: not read again, not
  // moved again.
  for (const std::string& read : w_.fs.Seen(FsOp::kOpenRead)) {
    EXPECT_FALSE(read.ends_with("Blue/a.dds")) << read;
  }
  EXPECT_EQ(Trashed().size(), 2u);
}

TEST_F(InstallerTest, LinksInsideTheFolderGoToTheTrash) {
  auto v = Version({{"description.lua", kDescription}, {"a.dds", "a"}});
  ASSERT_TRUE(Install(v));
  w_.dir.WriteFile(Rel("Blue/junction/x"), "behind the junction");
  w_.dir.WriteFile(Rel("Blue/.crv-own/x"), "the agent's");
  w_.fs.MarkLink(Folder() + "/junction");
  {
    std::lock_guard lock(*w_.state);
    w_.state->Managed.clear();
  }
  ASSERT_TRUE(Install(v));
  EXPECT_FALSE(w_.dir.Exists(Rel("Blue/junction")));
  EXPECT_TRUE(w_.dir.Exists(Rel("Blue/.crv-own/x")));
  auto trashed = Trashed();
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(trashed[0].ends_with("Blue/junction/x"));

  // A link that cannot be moved away is the user's to resolve.
  w_.dir.WriteFile(Rel("Blue/stuck"), "x");
  w_.fs.MarkLink(Folder() + "/stuck");
  w_.fs.FailOn(FsOp::kRename, testing::FaultFileSystem::Named("stuck"), "access denied");
  auto r = Install(v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConflict(r.error()));
  EXPECT_TRUE(r.error().text().starts_with("stuck: link inside livery folder could not be moved away: "))
      << r.error().text();
}

TEST_F(InstallerTest, PathsPastTheClassicWindowsLimit) {
  const std::string aircraft(110, 'a');
  const std::string name(110, 'n');
  const std::string file = "textures/" + std::string(100, 'f') + ".dds";
  auto publish = [&](int seed) {
    auto v = w_.Publish(aircraft, name, {{"description.lua", kDescription}, {file, Bytes(100, seed)}});
    EXPECT_TRUE(v) << v.error().text();
    return *w_.Find(v->livery_id);
  };
  const std::string folder = w_.Folder(aircraft, name);
  const std::string full = base::path::Join(folder, base::path::FromSlash(file));
  ASSERT_GT(full.size(), 300u);

  auto v1 = publish(1);
  ASSERT_TRUE(installer_->Install(stop_, w_.root, v1.first, v1.second, folder));
  auto read = w_.fs.ReadFile(full);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, Bytes(100, 1));

  // Updated: the old file goes to the trash under an even longer path; staging is removed.
  auto v2 = publish(2);
  ASSERT_TRUE(installer_->Install(stop_, w_.root, v2.first, v2.second, folder));
  EXPECT_EQ(*w_.fs.ReadFile(full), Bytes(100, 2));
  auto trashed = Trashed();
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(trashed[0].ends_with(aircraft + "/" + name + "/" + file));
  EXPECT_FALSE(w_.dir.Exists("agent/staging/F-16C_50"));
  ASSERT_TRUE(platform::RemoveAll(w_.fs, folder));
  EXPECT_FALSE(w_.fs.Lstat(folder));
  ASSERT_TRUE(platform::RemoveAll(w_.fs, trash_->dir()));
}

struct ListCase {
  const char* what;
  const char* answer;  // the file list the service sends
  bool marked;         // the folder already carries a valid marker
  const char* error;   // the failure's text begins with this
  bool conflict;
};

TEST_F(InstallerTest, RefusedListsTouchNothing) {
  const std::string h = std::string(64, 'a');
  const std::string list = R"({"files":[{"path":"description.lua","hash":")" + h + R"(","size":1},)";
  const std::string parts[] = {
      list + R"({"path":"../evil.dds","hash":")" + h + R"(","size":1}]})",
      list + R"({"path":"C:/evil.dds","hash":")" + h + R"(","size":1}]})",
      list + R"({"path":"//server/share/evil.dds","hash":")" + h + R"(","size":1}]})",
      list + R"({"path":"textures\\evil.dds","hash":")" + h + R"(","size":1}]})",
      list + R"({"path":"a.dds:stream","hash":")" + h + R"(","size":1}]})",
      list + R"({"path":"CON/a.dds","hash":")" + h + R"(","size":1}]})",
      list + R"({"path":"textures./a.dds","hash":")" + h + R"(","size":1}]})",
      list + R"({"path":"textures /a.dds","hash":")" + h + R"(","size":1}]})",
      list + R"({"path":"/evil.dds","hash":")" + h + R"(","size":1}]})",
      list + R"({"path":"A.dds","hash":")" + std::string(64, 'A') + R"(","size":1}]})",
      list + R"({"path":"a.dds","hash":")" + h + R"(","size":-1}]})",
      list + R"({"path":"Description.LUA","hash":")" + h + R"(","size":1}]})",
      R"({"files":[]})",
  };
  const ListCase cases[] = {
      {"dot-dot", parts[0].c_str(), false, "../evil.dds: unsafe path", false},
      {"dot-dot in a marked folder", parts[0].c_str(), true, "../evil.dds: unsafe path", true},
      {"drive letter", parts[1].c_str(), true, "C:/evil.dds: unsafe path", true},
      {"UNC", parts[2].c_str(), false, "//server/share/evil.dds: unsafe path", false},
      {"backslash", parts[3].c_str(), false, "textures\\evil.dds: unsafe path", false},
      {"alternate data stream", parts[4].c_str(), false, "a.dds:stream: unsafe path", false},
      {"reserved device name", parts[5].c_str(), false, "CON/a.dds: unsafe path", false},
      {"trailing dot", parts[6].c_str(), false, "textures./a.dds: unsafe path", false},
      {"trailing space", parts[7].c_str(), false, "textures /a.dds: unsafe path", false},
      {"absolute", parts[8].c_str(), false, "/evil.dds: unsafe path", false},
      {"upper-case hash", parts[9].c_str(), false, "A.dds: server sent an invalid hash", false},
      {"negative size", parts[10].c_str(), false, "a.dds: server sent a negative size", false},
      {"same path in another letter case", parts[11].c_str(), false,
       "Description.LUA: server sent this path twice (letter case aside)", true},
      {"empty list", parts[12].c_str(), false, "server sent an empty file list for version ", false},
  };
  auto v = Version({{"description.lua", kDescription}});
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    static_cast<void>(platform::RemoveAll(w_.fs, Folder()));
    if (c.marked) {
      ASSERT_TRUE(w_.fs.MakeDirs(Folder(), 0755));
      ASSERT_TRUE(dcs::WriteMarker(Folder(), 1, 2, 3, h, kVersion, w_.fs));
    }
    ASSERT_TRUE(w_.service->ClearRequests());
    ASSERT_TRUE(w_.service->AddFault({{"kind", "status"}, {"status", 200},
                                      {"path_prefix", "/api/v1/agent/versions/"},
                                      {"body", c.answer}, {"count", 1}}));
    auto r = Install(v);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_EQ(IsConflict(r.error()), c.conflict);
    EXPECT_EQ(BlobRequests(), 0u);
    EXPECT_EQ(w_.dir.Exists(Rel("Blue")), c.marked);
    EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/evil.dds"));
    EXPECT_FALSE(w_.dir.Exists("agent/staging"));
  }
}

TEST_F(InstallerTest, ThingsOnTheWayAreRefused) {
  auto v = Version({{"description.lua", kDescription}, {"textures/a.dds", "a"}});
  // A file where the livery folder must be.
  w_.dir.WriteFile(Rel("Blue"), "a file");
  auto r = Install(v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUnsafePath(r.error()));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue")), "a file");
  ASSERT_TRUE(w_.fs.RemoveFile(Folder()));

  // A junction as the DCS folder itself: an ordinary failure, nothing written.
  w_.fs.MarkLink(w_.root.Path);
  r = Install(v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUnsafePath(r.error()));
  EXPECT_FALSE(IsConflict(r.error()));
  EXPECT_FALSE(w_.dir.Exists(Rel("Blue")));
  w_.fs.Clear();

  // A real link on the way out of the folder (where the system can make one): refused, and
  // nothing lands behind it.
  ASSERT_TRUE(Install(v));
  const std::string outside = w_.dir.Join("outside");
  ASSERT_TRUE(w_.fs.MakeDirs(outside, 0755));
  ASSERT_TRUE(platform::RemoveAll(w_.fs, Folder() + "/textures"));
  if (platform::CreateSymlink(outside, base::path::Join(Folder(), "textures"), true)) {
    r = Install(v);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsUnsafePath(r.error()));
    EXPECT_TRUE(IsConflict(r.error()));  // the folder carries the agent's marker
    EXPECT_TRUE(w_.fs.ReadDir(outside)->empty());
    ASSERT_TRUE(w_.fs.RemoveFile(base::path::Join(Folder(), "textures")));
  }

  // A file where a folder of the version must be: the user's to sort out; the file stays.
  ASSERT_TRUE(Install(v));
  auto v2 = Version({{"description.lua", kDescription}, {"textures/a.dds/inner.dds", "b"}});
  r = Install(v2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConflict(r.error()));
  EXPECT_TRUE(IsUnsafePath(r.error()));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/textures/a.dds")), "a");
}


// The game holds a file of the livery: nothing in the folder changes until it lets go, and
// what was fetched meanwhile is not fetched again.
TEST_F(InstallerTest, AFileHeldWhileTheGameRunsWaitsWithTheFolderUntouched) {
  auto v1 = Version({{"description.lua", kDescription}, {"a.dds", Bytes(5000, 20)},
                     {"textures/b.dds", Bytes(6000, 21)}});
  ASSERT_TRUE(Install(v1));
  auto v2 = Version({{"description.lua", kDescription}, {"a.dds", Bytes(5000, 22)},
                     {"textures/b.dds", Bytes(6000, 23)}});
  const auto marker_before = dcs::ReadMarker(Folder(), w_.fs);
  ASSERT_TRUE(marker_before);
  ASSERT_TRUE(w_.service->ClearRequests());
  const std::string held = base::path::Join(Folder(), "textures", "b.dds");
  w_.fs.FailOn(FsOp::kCheckReplaceable, [held](const std::string& p) { return p == held; },
               "sharing violation", 2);

  game_runs_ = true;
  auto r = Install(v2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kWaitsForGame));
  EXPECT_EQ(r.error().text(), "DCS is running and holds textures/b.dds");
  EXPECT_TRUE(waits_.empty()) << "no retries while the game holds it";
  // The old version whole, its marker as it was, nothing in the trash; the new contents
  // verified in staging.
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/a.dds")), Bytes(5000, 20));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/textures/b.dds")), Bytes(6000, 21));
  EXPECT_EQ(dcs::ReadMarker(Folder(), w_.fs), marker_before);
  EXPECT_TRUE(Trashed().empty());
  EXPECT_EQ(BlobRequests(), 2u);

  // Still held at the next look: still waiting, nothing fetched again.
  r = Install(v2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kWaitsForGame));
  EXPECT_EQ(BlobRequests(), 2u);

  // The game let go: the new version goes in from staging, the old files to the trash.
  game_runs_ = false;
  ASSERT_TRUE(Install(v2)) << "install after the game";
  EXPECT_EQ(BlobRequests(), 2u);
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/a.dds")), Bytes(5000, 22));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/textures/b.dds")), Bytes(6000, 23));
  auto trashed = Trashed();
  std::sort(trashed.begin(), trashed.end());
  ASSERT_EQ(trashed.size(), 2u);
  EXPECT_TRUE(trashed[0].ends_with("F-16C_50/Blue/a.dds")) << trashed[0];
  EXPECT_TRUE(trashed[1].ends_with("F-16C_50/Blue/textures/b.dds")) << trashed[1];
  EXPECT_FALSE(w_.dir.Exists("agent/staging/F-16C_50"));
  auto downloads = w_.Downloads();
  ASSERT_TRUE(downloads);
  ASSERT_EQ(downloads->size(), 2u);
  EXPECT_EQ((*downloads)[1]["bytes"], 11000) << "the bytes fetched once, while waiting";
}

// Held by something that is not the game (a scanner, an indexer): asked again on a schedule,
// then the ordinary failure; a file the new version drops counts as well, as it is moved away.
TEST_F(InstallerTest, AFileHeldByAnotherProgramIsRetriedThenFails) {
  auto v1 = Version({{"description.lua", kDescription}, {"a.dds", Bytes(500, 30)},
                     {"old.dds", Bytes(500, 31)}});
  ASSERT_TRUE(Install(v1));
  auto v2 = Version({{"description.lua", kDescription}, {"a.dds", Bytes(500, 32)}});
  const std::string held = base::path::Join(Folder(), "old.dds");
  w_.fs.FailOn(FsOp::kCheckReplaceable, [held](const std::string& p) { return p == held; },
               "sharing violation");
  auto r = Install(v2);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kWaitsForGame));
  EXPECT_FALSE(IsConflict(r.error()));
  EXPECT_TRUE(r.error().text().starts_with("old.dds is in use (is DCS running?): ")) << r.error().text();
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{
                        std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                        std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)}));
  EXPECT_EQ(w_.dir.ReadFile(Rel("Blue/a.dds")), Bytes(500, 30));
  EXPECT_TRUE(Trashed().empty());
}

}  // namespace
}  // namespace crv::sync
