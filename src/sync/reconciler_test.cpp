// Reconciling pool liveries against the development service, with real files.

#include "sync/reconciler.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/version.h"
#include "dcs/marker.h"
#include "testing/sync_world.h"

namespace crv::sync {
namespace {

using testing::Bytes;
using testing::DevFile;

// Kept as an array rather than a pointer, so that sizeof(kDescription) - 1 gives the 12 bytes this
// text adds to the total in the two-folder test.
constexpr char kDescription[] = "livery = {}\n";

// Each test gets a fresh fixture: a real Trash, HeldFiles, Installer and Reconciler over the file
// system, state, log and client of one SyncWorld. A test publishes with Version, prepares the DCS
// folders, calls Run, and then checks the returned state against the files on disk and the records
// in state and log. Log lines and requests add up over the runs of one test, so requests are
// cleared before a run whose traffic is counted.
class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    CRV_NEED_DEVSERVICE(url);
    ASSERT_TRUE(w_.Start(url));
    trash_ = std::make_unique<Trash>(w_.fs, base::path::Join(w_.agent_dir, "trash"));
    // The first callback reads game_runs_ at each call, so a test can start and stop the game
    // between runs. The second returns true at once instead of waiting out its milliseconds.
    held_ = std::make_unique<HeldFiles>(
        w_.fs, [this] { return game_runs_; },
        [](std::stop_token, std::chrono::milliseconds) { return true; });
    // The order is fixed by the arguments: the installer is handed the trash and the held files,
    // and the reconciler is handed the installer.
    installer_ = std::make_unique<Installer>(*w_.client, *w_.state, w_.fs, *w_.log, w_.progress,
                                             *trash_, *held_, w_.agent_dir, kVersion);
    reconciler_ = std::make_unique<Reconciler>(*w_.state, w_.fs, *w_.log, w_.progress,
                                               *installer_, kVersion);
    roots_ = {w_.root};
  }
  void TearDown() override {
    // googletest calls TearDown even after a fatal failure in SetUp, so the service may not exist
    // here.
    if (w_.service) static_cast<void>(w_.service->ClearFaults());
  }

  // Publishes `files` as a version of F-16C_50/`name` and returns the pool and livery as the
  // service then lists them. ASSERT macros need a function returning void, so failures are
  // recorded with EXPECT: a failed publish looks up livery 0, and a failed lookup returns an empty
  // pair.
  std::pair<api::SyncPool, api::SyncLivery> Version(const std::string& name,
                                                   const std::vector<DevFile>& files) {
    auto v = w_.Publish("F-16C_50", name, files);
    EXPECT_TRUE(v) << v.error().text();
    auto found = w_.Find(v ? v->livery_id : 0);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::pair<api::SyncPool, api::SyncLivery>{};
  }
  // Reconciles one livery over whatever roots_ and names_ hold at the time, so tests change those
  // two members between runs.
  Reconciled Run(const std::pair<api::SyncPool, api::SyncLivery>& v,
                 const std::set<std::string>& excluded_aircraft = {},
                 const std::set<std::int64_t>& excluded_liveries = {}) {
    return reconciler_->Reconcile(stop_, roots_, excluded_aircraft, excluded_liveries, names_,
                                  v.first, v.second);
  }
  // Returns a copy taken under the state lock, so callers can inspect it without holding the lock.
  std::vector<state::Conflict> Conflicts() {
    std::lock_guard lock(*w_.state);
    return w_.state->Conflicts;
  }
  // The reason of conflict record `i`, or "<none>".
  std::string Reason(std::size_t i) {
    auto all = Conflicts();
    return i < all.size() ? all[i].Reason : "<none>";
  }
  // Searches the last 400 lines for a substring. Lines of earlier runs in the same test match too,
  // so a negative check covers the whole test so far.
  bool Logged(const std::string& text) {
    for (const std::string& line : w_.log->Tail(400)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Counts the blob requests the service has recorded. Publishing talks to the service as well, so
  // tests call ClearRequests after Version and before the run they measure.
  std::size_t BlobRequests() {
    auto r = w_.Requests("/api/v1/agent/blobs/");
    return r ? r->size() : 0;
  }
  // Creates the Liveries folder of a further DCS variant. The root takes part in a run only once
  // the test puts it into roots_.
  dcs::Root ExtraRoot(const std::string& variant) {
    dcs::Root r{variant, w_.dir.Join("Saved Games/" + variant), w_.dir.Join("Saved Games/" + variant + "/Liveries")};
    EXPECT_TRUE(w_.fs.MakeDirs(r.Liveries, 0755));
    return r;
  }

  // Declared first and so destroyed last: the objects below were built on its file system, state
  // and log.
  testing::SyncWorld w_;
  std::unique_ptr<Trash> trash_;
  bool game_runs_ = false;
  std::unique_ptr<HeldFiles> held_;
  std::unique_ptr<Installer> installer_;
  std::unique_ptr<Reconciler> reconciler_;
  std::vector<dcs::Root> roots_;
  NameClaims names_;
  std::stop_token stop_;
};

TEST_F(ReconcilerTest, InstallsThenStaysUpToDate) {
  // The two files differ in kind and size, and a.dds has 2000 bytes so that a later change of size
  // is easy to make.
  auto v = Version("Blue", {{"description.lua", kDescription}, {"a.dds", Bytes(2000, 1)}});
  const Reconciled first = Run(v);
  EXPECT_EQ(first.state, LiveryState::kInstalled);
  EXPECT_EQ(first.installed_version, v.second.VersionID);
  EXPECT_TRUE(Logged("installed F-16C_50/Blue v1 into DCS"));
  EXPECT_EQ(w_.progress.activities().back(), "downloading F-16C_50/Blue (DCS)");

  // With the recorded requests emptied, the second run has to find the livery up to date without
  // asking the service for the version again.
  ASSERT_TRUE(w_.service->ClearRequests());
  EXPECT_EQ(Run(v).state, LiveryState::kInstalled);
  EXPECT_TRUE(w_.Requests("/api/v1/agent/versions/")->empty());

  // A file of the right marker's folder changed size: updated through an install.
  w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds", "short");
  EXPECT_EQ(Run(v).state, LiveryState::kInstalled);
  // The marker still named the right version, but a.dds had shrunk from 2000 to 5 bytes. The size
  // check alone had to trigger the repair.
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds"), Bytes(2000, 1));
}

TEST_F(ReconcilerTest, ExclusionsAndNames) {
  auto v = Version("Blue", {{"description.lua", kDescription}});
  // The excluded aircraft is written in lower case while the livery says F-16C_50, and it must
  // still match.
  EXPECT_EQ(Run(v, {"f-16c_50"}).state, LiveryState::kExcluded);
  EXPECT_EQ(Run(v, {}, {v.second.ID}).state, LiveryState::kExcluded);
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50"));

  // A name held by another pool's livery, in any letter case.
  api::SyncPool other = v.first;
  // A different pool ID is what makes the claim foreign. The livery keeps its ID and differs only
  // in the case of its name.
  other.PoolID = v.first.PoolID + 1000;
  other.Liveries = {v.second};
  other.Liveries[0].Name = "BLUE";
  names_ = NameClaims({other});
  EXPECT_EQ(Run(v).state, LiveryState::kConflict);
  auto conflicts = Conflicts();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].Reason, "same aircraft/livery name is shared in another pool");
  EXPECT_EQ(conflicts[0].LiveryID, v.second.ID);
  EXPECT_EQ(conflicts[0].Aircraft, "F-16C_50");

  api::SyncLivery bad = v.second;
  // As a path component this name would lead out of the aircraft folder, so it must be refused
  // before anything is installed.
  bad.Name = "..";
  // The claims are emptied so that the next conflict can come only from the bad name.
  names_ = NameClaims();
  EXPECT_EQ(reconciler_->Reconcile(stop_, roots_, {}, {}, names_, v.first, bad).state, LiveryState::kConflict);
  // Index 0 held the shared-name conflict before and now holds the new reason for the same livery.
  EXPECT_EQ(Reason(0), "server sent an invalid aircraft/livery name");

  // Installing it clears its conflict.
  EXPECT_EQ(Run(v).state, LiveryState::kInstalled);
  EXPECT_TRUE(Conflicts().empty());
}

// Without a DCS folder there is nowhere to install, which counts as pending and not as installed.
// The file system's record of calls shows that no path was examined or listed.
TEST_F(ReconcilerTest, NoRootIsPendingWithoutDiskAccess) {
  auto v = Version("Blue", {{"description.lua", kDescription}});
  roots_.clear();
  EXPECT_EQ(Run(v).state, LiveryState::kPending);
  EXPECT_TRUE(w_.fs.Seen(testing::FsOp::kLstat).empty());
  EXPECT_TRUE(w_.fs.Seen(testing::FsOp::kReadDir).empty());
}

// A folder without a marker belongs to the user. It is left alone when its content differs from
// the pool's, and taken over in place when the content matches.
TEST_F(ReconcilerTest, ForeignFolders) {
  const std::vector<DevFile> files = {{"description.lua", kDescription}, {"textures/a.dds", Bytes(900, 2)}};
  auto v = Version("Blue", files);
  const std::string dir = "Saved Games/DCS/Liveries/F-16C_50/Blue/";

  // One changed file: a conflict, nothing touched, no marker.
  w_.dir.WriteFile(dir + "description.lua", kDescription);
  // The size is the same 900 bytes as in the pool's file and only the content differs, so
  // comparing sizes would not reveal the conflict.
  w_.dir.WriteFile(dir + "textures/a.dds", Bytes(900, 3));
  EXPECT_EQ(Run(v).state, LiveryState::kConflict);
  EXPECT_EQ(Reason(0),
            "your DCS folder already has a livery with this name that differs from the pool's "
            "copy. Rename or delete that folder and the pool version will be installed there");
  EXPECT_EQ(w_.dir.ReadFile(dir + "textures/a.dds"), Bytes(900, 3));
  EXPECT_FALSE(w_.dir.Exists(dir + ".crv.json"));

  // Exactly the pool's content (and files the manifest ignores): adopted without a fetch.
  w_.dir.WriteFile(dir + "textures/a.dds", Bytes(900, 2));
  w_.dir.WriteFile(dir + "Thumbs.db", "x");
  ASSERT_TRUE(w_.service->ClearRequests());
  EXPECT_EQ(Run(v).state, LiveryState::kInstalled);
  EXPECT_TRUE(Logged("adopted F-16C_50/Blue in DCS: identical to pool version 1"));
  EXPECT_EQ(BlobRequests(), 0u);
  // Adoption moves no bytes, so no download may be reported to the service either.
  EXPECT_TRUE(w_.Downloads()->empty());
  EXPECT_TRUE(Conflicts().empty());
  auto marker = dcs::ReadMarker(w_.Folder("F-16C_50", "Blue"), w_.fs);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->VersionID, v.second.VersionID);
  {
    std::lock_guard lock(*w_.state);
    ASSERT_EQ(w_.state->Managed.size(), 1u);
    // The two files are description.lua and textures/a.dds. Thumbs.db is not recorded as managed,
    // yet it stays on disk.
    EXPECT_EQ(w_.state->Managed.begin()->second.Files->size(), 2u);
  }
  EXPECT_EQ(w_.dir.ReadFile(dir + "Thumbs.db"), "x");
}

// When the agent cannot look into what occupies the livery's place, it reports a conflict and
// leaves it as it is. The two cases are a plain file where the folder should be and a link inside
// the folder.
TEST_F(ReconcilerTest, FolderThatCannotBeChecked) {
  auto v = Version("Blue", {{"description.lua", kDescription}});
  w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Blue", "a file");
  EXPECT_EQ(Run(v).state, LiveryState::kConflict);
  EXPECT_EQ(Reason(0),
            "your DCS folder already has a livery with this name and the agent could not check it "
            "(a folder on the way to it is a link or junction). Nothing was touched");
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue"), "a file");

  auto red = Version("Red", {{"description.lua", kDescription}});
  w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Red/description.lua", kDescription);
  w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Red/link", "x");
  // The file system is told to treat this ordinary file as a link, so the test needs no real link
  // or junction.
  w_.fs.MarkLink(w_.Folder("F-16C_50", "Red") + "/link");
  EXPECT_EQ(Run(red).state, LiveryState::kConflict);
  // Blue's conflict is unresolved and still at index 0, so Red's record is the second.
  EXPECT_NE(Reason(1).find("(it contains a link or junction)"), std::string::npos);
}

// A folder holding nothing but the agent's own temporary marker file has no user content to
// protect, so the livery is installed there without a conflict.
TEST_F(ReconcilerTest, OnlyAgentEntriesIsNotForeign) {
  auto v = Version("Blue", {{"description.lua", kDescription}});
  w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Blue/.crv.json.tmp", "{");
  EXPECT_EQ(Run(v).state, LiveryState::kInstalled);
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/description.lua"), kDescription);
}

// The presence of a marker makes the folder the agent's, even if it names a different livery. The
// install therefore replaces the content, removing old.dds, where a folder without a marker would
// have been a conflict.
TEST_F(ReconcilerTest, AMarkerOfAnotherLiveryCountsAsManaged) {
  auto v = Version("Blue", {{"description.lua", kDescription}});
  const std::string dir = "Saved Games/DCS/Liveries/F-16C_50/Blue/";
  w_.dir.WriteFile(dir + "old.dds", "old");
  ASSERT_TRUE(dcs::WriteMarker(w_.Folder("F-16C_50", "Blue"), 77, 78, 79, std::string(64, 'b'), "0.1.0", w_.fs));
  EXPECT_EQ(Run(v).state, LiveryState::kInstalled);
  EXPECT_FALSE(w_.dir.Exists(dir + "old.dds"));
  EXPECT_EQ(dcs::ReadMarker(w_.Folder("F-16C_50", "Blue"), w_.fs)->LiveryID, v.second.ID);
}

TEST_F(ReconcilerTest, OrdinaryFailureInOneRootLeavesTheOthers) {
  auto v = Version("Blue", {{"description.lua", kDescription}});
  roots_ = {ExtraRoot("DCS.a"), ExtraRoot("DCS.b"), ExtraRoot("DCS.c")};
  // The fault hits only paths of the middle root. That shows both that the root before it keeps
  // its install and that the one after it is still served.
  w_.fs.FailOn(testing::FsOp::kMakeDir,
               [](const std::string& p) { return p.find("DCS.b") != std::string::npos; }, "disk full");
  // One failed root keeps the whole livery pending, although the other two hold it by now.
  EXPECT_EQ(Run(v).state, LiveryState::kPending);
  EXPECT_TRUE(w_.dir.Exists("Saved Games/DCS.a/Liveries/F-16C_50/Blue/description.lua"));
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS.b/Liveries/F-16C_50/Blue"));
  EXPECT_TRUE(w_.dir.Exists("Saved Games/DCS.c/Liveries/F-16C_50/Blue/description.lua"));
  EXPECT_TRUE(Logged("download F-16C_50/Blue into DCS.b failed: "));
  // A conflict record is for something the user has to resolve, and a failed disk operation does
  // not create one.
  EXPECT_TRUE(Conflicts().empty());
}

TEST_F(ReconcilerTest, TheUsersOwnLivery) {
  auto v = Version("Blue", {{"description.lua", kDescription}});
  // Set by hand on the local copy; this flag decides whether an unmarked folder of that name is
  // the user's source or is in the way.
  v.second.OwnedByMe = true;
  const dcs::Root other = ExtraRoot("DCS.openbeta");
  roots_ = {w_.root, other};
  w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Blue/description.lua", kDescription);
  {
    std::lock_guard lock(*w_.state);
    state::Share s;
    s.PoolID = v.first.PoolID;
    // Aircraft and name are stored in another letter case than the pool uses, so the share is
    // found only if case is ignored.
    s.Aircraft = "f-16c_50";
    s.Name = "BLUE";
    s.Path = w_.Folder("F-16C_50", "Blue");
    // This hash differs from the livery's ManifestHash, which marks the folder as not yet
    // published in its present form.
    s.LastHash = std::string(64, 'c');
    w_.state->Shares.push_back(s);
  }
  // Not yet published as the service has it: publishing owns it.
  EXPECT_EQ(Run(v).state, LiveryState::kPending);
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS.openbeta/Liveries/F-16C_50"));
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50/Blue/.crv.json"));

  {
    std::lock_guard lock(*w_.state);
    // With the hashes equal, the local folder counts as the published version and the other DCS
    // folder can receive its copy.
    w_.state->Shares[0].LastHash = v.second.ManifestHash;
  }
  EXPECT_EQ(Run(v).state, LiveryState::kInstalled);
  EXPECT_TRUE(w_.dir.Exists("Saved Games/DCS.openbeta/Liveries/F-16C_50/Blue/.crv.json"));
  // The source folder is only ever read.
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50/Blue/.crv.json"));

  // Unticked, or its share lost with a damaged state file: the folder is still the user's,
  // whether it holds the pool's content or an edit made since. The agent's copy in the other
  // DCS folder stays the agent's.
  {
    std::lock_guard lock(*w_.state);
    w_.state->Shares.clear();
  }
  for (const std::string content : {kDescription, "livery = {} -- the user's edit\n"}) {
    SCOPED_TRACE(content);
    w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Blue/description.lua", content);
    const Reconciled r = Run(v);
    EXPECT_EQ(r.state, LiveryState::kInstalled);
    // Tells the caller that kInstalled rests on a folder of the user's own.
    EXPECT_TRUE(r.users_folder);
    EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/description.lua"), content);
    EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50/Blue/.crv.json"));
    EXPECT_TRUE(Conflicts().empty());
    // In the first pass the content equals the pool's, which for another member's livery would
    // lead to adoption. Ownership has to be considered before that comparison.
    EXPECT_FALSE(Logged("adopted"));
    EXPECT_TRUE(w_.dir.Exists("Saved Games/DCS.openbeta/Liveries/F-16C_50/Blue/.crv.json"));
  }
  // Another member's livery of that name is not the user's: their folder is in its way.
  v.second.OwnedByMe = false;
  // The folder still holds the edited text of the loop's last pass, so it differs from the pool's
  // copy and cannot be adopted.
  EXPECT_EQ(Run(v).state, LiveryState::kConflict);
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50/Blue/.crv.json"));
}

// Forgetting a livery turns the agent's folders into ordinary ones: the marker goes and the livery
// files stay, in each DCS folder.
TEST_F(ReconcilerTest, ForgetLeavesTheFilesAndDropsTheRecords) {
  auto v = Version("Blue", {{"description.lua", kDescription}, {"a.dds", "a"}});
  const dcs::Root other = ExtraRoot("DCS.openbeta");
  roots_ = {w_.root, other};
  ASSERT_EQ(Run(v).state, LiveryState::kInstalled);
  // The install left no conflict, so one is added by hand to give Forget a record to drop.
  reconciler_->addConflict(v.first.PoolID, "some reason", v.second);

  reconciler_->Forget(v.first, v.second);
  for (const char* variant : {"DCS", "DCS.openbeta"}) {
    SCOPED_TRACE(variant);
    const std::string dir = std::string("Saved Games/") + variant + "/Liveries/F-16C_50/Blue/";
    EXPECT_FALSE(w_.dir.Exists(dir + ".crv.json"));
    EXPECT_EQ(w_.dir.ReadFile(dir + "a.dds"), "a");
  }
  std::lock_guard lock(*w_.state);
  EXPECT_TRUE(w_.state->Managed.empty());
  EXPECT_TRUE(w_.state->Conflicts.empty());
  std::size_t lines = 0;
  for (const std::string& line : w_.log->Tail(400)) {
    if (line.find("F-16C_50/Blue is no longer shared in pool " + std::to_string(v.first.PoolID) +
                  "; leaving files in place") != std::string::npos) {
      ++lines;
    }
  }
  // One line for each of the two DCS folders.
  EXPECT_EQ(lines, 2u);
}


// Two DCS folders (release and open beta): what is fetched for one serves the other, and a
// folder whose file the game holds waits while the other is brought up to date.
TEST_F(ReconcilerTest, EveryDcsFolderFromOneFetchAndAHeldFolderWaits) {
  // Different contents for a.dds and b.dds make three distinct blobs together with
  // description.lua.
  const std::string a = Bytes(70'000, 40), b = Bytes(80'000, 41);
  auto v = Version("Blue", {{"description.lua", kDescription}, {"a.dds", a}, {"b.dds", b}});
  roots_ = {ExtraRoot("DCS.a"), ExtraRoot("DCS.b")};
  ASSERT_TRUE(w_.service->ClearRequests());
  EXPECT_EQ(Run(v).state, LiveryState::kInstalled);
  for (const char* variant : {"DCS.a", "DCS.b"}) {
    const std::string dir = std::string("Saved Games/") + variant + "/Liveries/F-16C_50/Blue/";
    EXPECT_EQ(w_.dir.ReadFile(dir + "a.dds"), a) << variant;
    EXPECT_EQ(w_.dir.ReadFile(dir + "b.dds"), b) << variant;
    EXPECT_EQ(w_.dir.ReadFile(dir + "description.lua"), kDescription) << variant;
  }
  // Six files were written from three fetched blobs.
  EXPECT_EQ(BlobRequests(), 3u) << "each blob once for both folders";
  // 70,000 + 80,000 + 12 = 150,012 bytes, not twice that for the two folders.
  const std::int64_t size = 70'000 + 80'000 + static_cast<std::int64_t>(sizeof(kDescription) - 1);
  EXPECT_EQ(w_.progress.bytes_down(), size);
  auto downloads = w_.Downloads();
  ASSERT_TRUE(downloads);
  std::int64_t reported = 0;
  for (const auto& d : *downloads) reported += d["bytes"].get<std::int64_t>();
  EXPECT_EQ(reported, size) << "the bytes are reported once";
  // Staged contents are needed only until the last folder has them.
  EXPECT_FALSE(w_.dir.Exists("agent/staging/F-16C_50"));

  // An update while the game holds a file of the second folder: the first is updated, the
  // second waits untouched and the contents stay staged for it.
  const std::string a2 = Bytes(70'000, 42);
  // Only a.dds changes, so a single blob is new to both folders.
  auto v2 = Version("Blue", {{"description.lua", kDescription}, {"a.dds", a2}, {"b.dds", b}});
  const std::string held = w_.dir.Join("Saved Games/DCS.b/Liveries/F-16C_50/Blue/a.dds");
  w_.fs.FailOn(testing::FsOp::kCheckReplaceable,
               [held](const std::string& p) { return p == held; }, "sharing violation", 1);
  game_runs_ = true;
  ASSERT_TRUE(w_.service->ClearRequests());
  EXPECT_EQ(Run(v2).state, LiveryState::kPending);
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS.a/Liveries/F-16C_50/Blue/a.dds"), a2);
  // The held folder keeps the complete old version, not a mixture.
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS.b/Liveries/F-16C_50/Blue/a.dds"), a);
  const auto events = w_.progress.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, EventKind::kWaiting);
  EXPECT_EQ(events.back().reason, "DCS is running and holds a.dds");
  EXPECT_TRUE(w_.dir.Exists("agent/staging/F-16C_50/Blue"));

  game_runs_ = false;
  EXPECT_EQ(Run(v2).state, LiveryState::kInstalled);
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS.b/Liveries/F-16C_50/Blue/a.dds"), a2);
  // Requests were not cleared between the two runs, so a second fetch in the later one would make
  // this 2.
  EXPECT_EQ(BlobRequests(), 1u) << "the new content once, for both folders and both cycles";
  EXPECT_FALSE(w_.dir.Exists("agent/staging/F-16C_50"));
}

}  // namespace
}  // namespace crv::sync
