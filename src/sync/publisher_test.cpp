// Publishing shares against the development service: real livery folders in a temporary
// folder, real uploads over loopback, and the world's fault-injecting file system where the
// disk must fail.

#include "sync/publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "base/format.h"
#include "base/path.h"
#include "manifest/manifest.h"
#include "platform/sha256.h"
#include "testing/sync_world.h"

namespace crv::sync {
namespace {

// Small chunks keep the files of these tests small; the cutting is the same at any size.
constexpr std::int64_t kChunk = 1000;
constexpr char kAircraft[] = "A-10CII";

// The world's progress record, with a hook that lets a test act at a given moment of an
// upload (the step calls it on its own thread, between two service calls).
class HookedProgress final : public Progress {
 public:
  explicit HookedProgress(Progress& inner) : inner_(inner) {}
  void SetActivity(const std::string& text) override {
    inner_.SetActivity(text);
    if (hook) hook(text);
  }
  void SetLeft(bool up, std::int64_t liveries) override { inner_.SetLeft(up, liveries); }
  void StartTransfer(bool up, const std::string& aircraft, const std::string& name,
                     std::int64_t total) override {
    inner_.StartTransfer(up, aircraft, name, total);
  }
  void PieceStarted(std::int64_t in_place) override { inner_.PieceStarted(in_place); }
  void Moved(std::int64_t n) override { inner_.Moved(n); }
  void PieceDone(std::int64_t size) override { inner_.PieceDone(size); }
  void EndTransfer() override { inner_.EndTransfer(); }
  void Fetched(std::int64_t moved, std::optional<std::int64_t> done) override {
    inner_.Fetched(moved, done);
  }
  void Record(Event event) override { inner_.Record(std::move(event)); }
  std::function<void(const std::string&)> hook;

 private:
  Progress& inner_;
};

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    CRV_NEED_DEVSERVICE(url);
    auto started = world_.Start(url);
    ASSERT_TRUE(started) << started.error().text();
    static std::atomic<int> counter{0};
    salt_ = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(counter++);
    Calls();  // forget the requests of earlier tests
  }
  void TearDown() override {
    if (world_.service) (void)world_.service->ClearFaults();
  }

  // Loads the state from its file, as a restarted agent does.
  void Reload() {
    auto st = state::State::Load(world_.agent_dir, world_.fs);
    ASSERT_TRUE(st) << st.error().text();
    st_ = std::move(*st);
  }

  // A file of the livery folder `name`, relative to the world's temporary folder.
  static std::string Rel(const std::string& name, const std::string& file) {
    return std::string("Saved Games/DCS/Liveries/") + kAircraft + "/" + name + "/" + file;
  }
  std::string Folder(const std::string& name) const { return world_.Folder(kAircraft, name); }
  // Bytes no other test uploads (the service stores blobs by content for everyone).
  std::string Bytes(std::size_t n, const std::string& tag) const {
    std::string seed = salt_ + "/" + tag;
    std::string out(n, '\0');
    std::uint32_t x = 2166136261u;
    for (char c : seed) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      out[i] = static_cast<char>(x);
    }
    return out;
  }
  // Writes a file of a livery folder and remembers its name by its hash for Calls().
  void Write(const std::string& name, const std::string& rel, const std::string& content) {
    dir_.WriteFile(Rel(name, rel), content);
    names_[platform::Sha256Hex(content)] = rel;
    written_[name][rel] = content;
  }
  // Publishes what was written into the livery folder `name` as this account's livery
  // `as`, the way the website would.
  Result<testing::DevVersion> PublishAs(const std::string& name, const std::string& as) {
    std::vector<testing::DevFile> files;
    for (const auto& [rel, content] : written_[name]) files.push_back({rel, content});
    return service()->Publish(device_.pool_id, device_.account_id, kAircraft, as, files);
  }
  void WriteLivery(const std::string& name, const std::map<std::string, std::size_t>& sizes) {
    Write(name, "description.lua", "livery = {} -- " + salt_ + " " + name + "\n");
    for (const auto& [rel, size] : sizes) Write(name, rel, Bytes(size, name + "/" + rel));
  }
  std::string ManifestHash(const std::string& name) const {
    auto m = manifest::Build(Folder(name), nullptr, platform::RealFileSystem());
    EXPECT_TRUE(m) << m.error().text();
    return m ? m->Hash() : "";
  }

  void AddShare(const std::string& name, std::int64_t pool_id = 0) {
    std::lock_guard lock(*st_);
    state::Share s;
    s.PoolID = pool_id != 0 ? pool_id : device_.pool_id;
    s.Aircraft = kAircraft;
    s.Name = name;
    s.Path = Folder(name);
    st_->Shares.push_back(std::move(s));
    ASSERT_TRUE(st_->Save());
  }
  std::optional<state::Share> Stored(const std::string& name) {
    std::lock_guard lock(*st_);
    const state::Share* s = st_->FindShare(device_.pool_id, kAircraft, name);
    if (s == nullptr) return std::nullopt;
    return *s;
  }
  std::optional<state::Share> StoredIn(std::int64_t pool_id, const std::string& name) {
    std::lock_guard lock(*st_);
    const state::Share* s = st_->FindShare(pool_id, kAircraft, name);
    if (s == nullptr) return std::nullopt;
    return *s;
  }

  // One publishing pass over a fresh sync answer, as a cycle runs it.
  int Publish(std::stop_token run = {}) {
    auto answer = client_->Sync({}, "");
    EXPECT_TRUE(answer) << answer.error().text();
    answer_ = answer ? *answer : api::SyncResponse{};
    Publisher publisher(*client_, *st_, world_.fs, *log_, progress_, kChunk);
    return publisher.Run(run, answer_);
  }
  // The livery in the pool of the pass's answer, as the rest of the cycle sees it.
  const api::SyncLivery* InAnswer(const std::string& name) {
    for (api::SyncPool& p : answer_.Pools) {
      if (p.PoolID == device_.pool_id) return findLivery(p, kAircraft, name);
    }
    return nullptr;
  }
  // The livery as the service lists it now.
  std::optional<api::SyncLivery> OnService(const std::string& name) {
    auto answer = client_->Sync({}, "");
    EXPECT_TRUE(answer) << answer.error().text();
    if (!answer) return std::nullopt;
    for (api::SyncPool& p : answer->Pools) {
      if (p.PoolID != device_.pool_id) continue;
      if (const api::SyncLivery* l = findLivery(p, kAircraft, name)) return *l;
    }
    return std::nullopt;
  }

  // The upload calls of this test's device (and faulted ones) since the last look, one line
  // each: "open 200", "status 200", "chunk <file> <index>/<X-Chunk-Total> <bytes> <status>",
  // "complete <file> <status>", "commit <status>", "abort <status>". Checks the headers every
  // call must carry.
  std::vector<std::string> Calls() {
    auto log = service()->Requests("/api/v1/agent/uploads");
    EXPECT_TRUE(log) << log.error().text();
    std::vector<std::string> out;
    if (!log) return out;
    for (const base::Json& e : *log) {
      const std::int64_t seq = e.value("seq", std::int64_t{0});
      if (seq <= seen_) continue;
      seen_ = seq;
      // Answers made by a fault carry no device.
      const std::int64_t device = e.value("device_id", std::int64_t{0});
      if (device != device_.device_id && device != 0) continue;
      const std::string method = e.value("method", "");
      const std::string path = e.value("path", "");
      const base::Json headers = e.value("headers", base::Json::object());
      const std::string status = std::to_string(e.value("status", 0));
      const auto blob_at = path.find("/blobs/");
      const std::string blob = blob_at == std::string::npos ? "" : path.substr(blob_at + 7, 64);
      const std::string file = names_.contains(blob) ? names_[blob] : blob;
      if (method == "PUT") {
        EXPECT_EQ(headers.value("Content-Type", ""), "application/octet-stream") << path;
        out.push_back(fmt::format("chunk {} {}/{} {} {}", file, path.substr(path.rfind('/') + 1),
                                  headers.value("X-Chunk-Total", "?"),
                                  headers.value("Content-Length", "?"), status));
      } else if (path.ends_with("/complete")) {
        out.push_back("complete " + file + " " + status);
      } else if (path.ends_with("/commit")) {
        EXPECT_FALSE(headers.contains("Content-Type")) << "a commit has no body";
        out.push_back("commit " + status);
      } else if (method == "POST") {
        out.push_back("open " + status);
      } else if (method == "GET") {
        out.push_back("status " + status);
      } else if (method == "DELETE") {
        EXPECT_FALSE(headers.contains("Content-Type")) << "an abort has no body";
        out.push_back("abort " + status);
      } else {
        out.push_back(method + " " + path + " " + status);
      }
    }
    return out;
  }

  bool Logged(const std::string& line) const {
    const auto lines = log_->Tail(Log::kRingSize);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.ends_with(" " + line); });
  }

  testing::SyncWorld world_;
  // Short names for the parts of the world.
  testing::DevService* service() const { return world_.service.get(); }
  testing::DevDevice& device_ = world_.device;
  std::unique_ptr<api::Client>& client_ = world_.client;
  testing::TempDir& dir_ = world_.dir;
  std::unique_ptr<state::State>& st_ = world_.state;
  std::unique_ptr<Log>& log_ = world_.log;
  HookedProgress progress_{world_.progress};
  api::SyncResponse answer_;
  std::string salt_;
  std::map<std::string, std::string> names_;                           // blob hash -> file
  std::map<std::string, std::map<std::string, std::string>> written_;  // livery -> file -> content
  std::int64_t seen_ = 0;
};

TEST_F(PublisherTest, PublishesANewLiveryInChunksThenOnlyWhatChanged) {
  // 1000 bytes make exactly one chunk, one byte more makes two, the second of one byte.
  WriteLivery("Hog", {{"big.dds", 2500}, {"exact.dds", 1000}, {"plus.dds", 1001}});
  const std::string description = dir_.ReadFile(Rel("Hog", "description.lua"));
  AddShare("Hog");
  const std::string first = ManifestHash("Hog");

  EXPECT_EQ(Publish(), 1);
  const std::string desc_len = std::to_string(description.size());
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "open 200",
                         "chunk big.dds 0/3 1000 200",
                         "chunk big.dds 1/3 1000 200",
                         "chunk big.dds 2/3 500 200",
                         "complete big.dds 200",
                         "chunk description.lua 0/1 " + desc_len + " 200",
                         "complete description.lua 200",
                         "chunk exact.dds 0/1 1000 200",
                         "complete exact.dds 200",
                         "chunk plus.dds 0/2 1000 200",
                         "chunk plus.dds 1/2 1 200",
                         "complete plus.dds 200",
                         "commit 200",
                     }));
  const std::int64_t sent = 2500 + 1000 + 1001 + static_cast<std::int64_t>(description.size());
  auto share = Stored("Hog");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->LastHash, first);
  EXPECT_NE(share->LiveryID, 0);
  EXPECT_EQ(share->SessionID, "");
  EXPECT_EQ(share->SessionHash, "");
  EXPECT_EQ(share->LastError, "");
  EXPECT_EQ(share->FileCache.size(), 4u);
  EXPECT_EQ(world_.progress.bytes_up(), sent);
  EXPECT_EQ(world_.progress.bytes_down(), 0);
  const std::vector<std::string> activities = world_.progress.activities();
  EXPECT_NE(std::find(activities.begin(), activities.end(), "uploading A-10CII/Hog"),
            activities.end());
  EXPECT_NE(std::find(activities.begin(), activities.end(), "uploading big.dds (3/3)"),
            activities.end());
  EXPECT_TRUE(Logged(
      fmt::format("published A-10CII/Hog v1 to pool {} ({} bytes sent)", device_.pool_id, sent)));

  // The rest of the cycle sees the new livery in its copy of the pool.
  const api::SyncLivery* copy = InAnswer("Hog");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ID, share->LiveryID);
  EXPECT_EQ(copy->Status, "active");
  EXPECT_TRUE(copy->OwnedByMe);
  EXPECT_EQ(copy->VersionNo, 1);
  EXPECT_NE(copy->VersionID, 0);
  EXPECT_EQ(copy->ManifestHash, first);
  EXPECT_EQ(copy->TotalBytes, sent);
  EXPECT_EQ(copy->FileCount, 4);
  auto held = OnService("Hog");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ManifestHash, first);
  EXPECT_TRUE(held->OwnedByMe);
  EXPECT_EQ(held->VersionID, copy->VersionID);

  // Nothing changed: nothing is sent, and the state file is not rewritten.
  const std::size_t renames = world_.fs.Seen(testing::FsOp::kRename).size();
  EXPECT_EQ(Publish(), 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_EQ(world_.fs.Seen(testing::FsOp::kRename).size(), renames);

  // One file changed: only that blob goes up, in one new session and one commit.
  Write("Hog", "big.dds", Bytes(2600, "big v2"));
  EXPECT_EQ(Publish(), 1);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "open 200",
                         "chunk big.dds 0/3 1000 200",
                         "chunk big.dds 1/3 1000 200",
                         "chunk big.dds 2/3 600 200",
                         "complete big.dds 200",
                         "commit 200",
                     }));
  EXPECT_TRUE(Logged(
      fmt::format("published A-10CII/Hog v2 to pool {} (2600 bytes sent)", device_.pool_id)));
  held = OnService("Hog");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->VersionNo, 2);
  EXPECT_EQ(held->ManifestHash, ManifestHash("Hog"));
  EXPECT_EQ(Stored("Hog").value_or(state::Share{}).LastHash, ManifestHash("Hog"));

  // The folder was only read.
  EXPECT_EQ(dir_.ReadFile(Rel("Hog", "description.lua")), description);
  EXPECT_EQ(dir_.ReadFile(Rel("Hog", "big.dds")), Bytes(2600, "big v2"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Folder("Hog")),
                          std::filesystem::directory_iterator()),
            4);
}

TEST_F(PublisherTest, ResumesAnInterruptedUploadWithOnlyTheMissingChunks) {
  WriteLivery("Resume", {{"big.dds", 4500}});
  AddShare("Resume");
  const std::string hash = ManifestHash("Resume");

  // The agent stops in the middle of the second chunk's successor.
  std::stop_source stop;
  progress_.hook = [&](const std::string& text) {
    if (text == "uploading big.dds (2/5)") stop.request_stop();
  };
  EXPECT_EQ(Publish(stop.get_token()), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open 200", "chunk big.dds 0/5 1000 200",
                                               "chunk big.dds 1/5 1000 200"}));
  auto share = Stored("Resume");
  ASSERT_TRUE(share);
  EXPECT_NE(share->SessionID, "");
  EXPECT_EQ(share->SessionHash, hash);
  EXPECT_EQ(share->LastHash, "");
  EXPECT_NE(share->LastError, "");
  EXPECT_EQ(world_.progress.bytes_up(), 2000) << "the bytes that left are counted as they leave";

  // Started again from the state file: the service is asked what arrived, and only the rest is
  // sent in the same session.
  ASSERT_NO_FATAL_FAILURE(Reload());
  progress_.hook = nullptr;
  EXPECT_EQ(Publish(), 1);
  const std::string desc_len =
      std::to_string(dir_.ReadFile(Rel("Resume", "description.lua")).size());
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "status 200",
                         "chunk big.dds 2/5 1000 200",
                         "chunk big.dds 3/5 1000 200",
                         "chunk big.dds 4/5 500 200",
                         "complete big.dds 200",
                         "chunk description.lua 0/1 " + desc_len + " 200",
                         "complete description.lua 200",
                         "commit 200",
                     }));
  share = Stored("Resume");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->LastHash, hash);
  EXPECT_EQ(share->SessionID, "");
  EXPECT_EQ(share->LastError, "");
  // The service checked every blob's hash when it was completed.
  EXPECT_EQ(OnService("Resume").value_or(api::SyncLivery{}).ManifestHash, hash);
  // Every byte is counted once: the chunks the service held count as in place, not as moved.
  EXPECT_EQ(world_.progress.bytes_up(), 4500 + std::stoll(desc_len));
  const std::vector<TransferView> transfers = world_.progress.transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_TRUE(transfers.back().up);
  EXPECT_EQ(transfers.back().name, "Resume");
  EXPECT_EQ(transfers.back().total, 4500 + std::stoll(desc_len));
  EXPECT_EQ(transfers.back().done, transfers.back().total);
  EXPECT_EQ(transfers.back().percent, 100);
}

TEST_F(PublisherTest, ChunkFailuresAreRetriedTwiceUnlessTheSessionIsGone) {
  // "<description>" stands for the description's one chunk, whose size depends on the test run.
  struct Case {
    const char* name;
    int status;
    int count;
    std::vector<std::string> calls;  // every upload call of the pass, in order
    const char* error;               // empty: published
  };
  const Case cases[] = {
      {"Twice500",
       500,
       2,
       {"open 200", "chunk big.dds 0/2 1000 500", "chunk big.dds 0/2 1000 500",
        "chunk big.dds 0/2 1000 200", "chunk big.dds 1/2 500 200", "complete big.dds 200",
        "<description>", "complete description.lua 200", "commit 200"},
       ""},
      {"Always500",
       500,
       3,
       {"open 200", "chunk big.dds 0/2 1000 500", "chunk big.dds 0/2 1000 500",
        "chunk big.dds 0/2 1000 500"},
       "HTTP 500: injected"},
      {"Gone410", 410, 1, {"open 200", "chunk big.dds 0/2 1000 410"}, "HTTP 410: injected"},
      {"Unknown404", 404, 1, {"open 200", "chunk big.dds 0/2 1000 404"}, "HTTP 404: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLivery(c.name, {{"big.dds", 1500}});
    AddShare(c.name);
    ASSERT_TRUE(service()->AddFault({{"kind", "status"},
                                     {"status", c.status},
                                     {"detail", "injected"},
                                     {"method", "PUT"},
                                     {"path_prefix", "/api/v1/agent/uploads/"},
                                     {"count", c.count}}));
    const bool published = std::string(c.error).empty();
    EXPECT_EQ(Publish(), published ? 1 : 0);
    std::vector<std::string> want = c.calls;
    for (std::string& call : want) {
      if (call != "<description>") continue;
      call = "chunk description.lua 0/1 " +
             std::to_string(dir_.ReadFile(Rel(c.name, "description.lua")).size()) + " 200";
    }
    EXPECT_EQ(Calls(), want);
    auto share = Stored(c.name);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->LastError, c.error);
    EXPECT_EQ(share->SessionID.empty(), published) << "a failed upload keeps its session";
    if (!published) {
      EXPECT_TRUE(
          Logged(fmt::format("share A-10CII/{} -> pool {}: {}", c.name, device_.pool_id, c.error)));
      // The share is done with; the others below start from a clean slate.
      std::lock_guard lock(*st_);
      st_->RemoveShare(device_.pool_id, kAircraft, c.name);
    }
    ASSERT_TRUE(service()->ClearFaults());
  }
}

TEST_F(PublisherTest, CommitFailureKeepsTheSessionUnlessRefusedAndTheNextPassFinishes) {
  struct Case {
    const char* name;
    int status;
    bool keeps_session;
    std::vector<std::string> next;  // the calls of the following pass
  };
  const Case cases[] = {
      {"Busy", 500, true, {"status 200", "commit 200"}},
      {"Refused", 409, false, {"open 200", "commit 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service already stores every blob of this content, so a session holds nothing to
    // send and the commit is the only call under the session's path that uses POST.
    WriteLivery(c.name, {{"skin.dds", 1200}});
    ASSERT_TRUE(PublishAs(c.name, std::string("Source ") + c.name));
    AddShare(c.name);
    Calls();
    ASSERT_TRUE(service()->AddFault({{"kind", "status"},
                                     {"status", c.status},
                                     {"detail", "database busy"},
                                     {"method", "POST"},
                                     {"path_prefix", "/api/v1/agent/uploads/"}}));
    EXPECT_EQ(Publish(), 0);
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"open 200", "commit " + std::to_string(c.status)}));
    auto share = Stored(c.name);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->LastError, "HTTP " + std::to_string(c.status) + ": database busy");
    EXPECT_EQ(!share->SessionID.empty(), c.keeps_session);
    EXPECT_EQ(share->LastHash, "");

    EXPECT_EQ(Publish(), 1);
    EXPECT_EQ(Calls(), c.next);
    share = Stored(c.name);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->LastError, "");
    EXPECT_EQ(share->SessionID, "");
    EXPECT_EQ(share->LastHash, ManifestHash(c.name));
  }
}

TEST_F(PublisherTest, SessionOpenedForOlderContentIsAbortedAndTheNewContentPublished) {
  WriteLivery("Edit", {{"big.dds", 3000}});
  AddShare("Edit");
  const std::string before = ManifestHash("Edit");
  std::stop_source stop;
  progress_.hook = [&](const std::string& text) {
    if (text == "uploading big.dds (1/3)") stop.request_stop();
  };
  EXPECT_EQ(Publish(stop.get_token()), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open 200", "chunk big.dds 0/3 1000 200"}));
  const std::string old_session = Stored("Edit").value_or(state::Share{}).SessionID;
  ASSERT_NE(old_session, "");
  EXPECT_EQ(Stored("Edit").value_or(state::Share{}).SessionHash, before);

  // The user edits the folder while the session is open.
  Write("Edit", "big.dds", Bytes(3100, "edited"));
  const std::string after = ManifestHash("Edit");
  progress_.hook = nullptr;
  EXPECT_EQ(Publish(), 1);
  const std::string desc_len = std::to_string(dir_.ReadFile(Rel("Edit", "description.lua")).size());
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "abort 200",
                         "open 200",
                         "chunk big.dds 0/4 1000 200",
                         "chunk big.dds 1/4 1000 200",
                         "chunk big.dds 2/4 1000 200",
                         "chunk big.dds 3/4 100 200",
                         "complete big.dds 200",
                         "chunk description.lua 0/1 " + desc_len + " 200",
                         "complete description.lua 200",
                         "commit 200",
                     }));
  EXPECT_EQ(OnService("Edit").value_or(api::SyncLivery{}).ManifestHash, after);
  EXPECT_EQ(Stored("Edit").value_or(state::Share{}).LastHash, after);
}

TEST_F(PublisherTest, FailuresStayWithTheirShareAndTheOthersGoOn) {
  // Another member shares "Taken" in this pool.
  ASSERT_TRUE(world_.Publish(kAircraft, "Taken", {{"description.lua", "x" + salt_}}));

  WriteLivery("Taken", {});
  Write("NoDesc", "skin.dds", Bytes(10, "nodesc"));
  WriteLivery("Locked", {{"locked.dds", 1500}});
  WriteLivery("Good", {{"skin.dds", 10}});
  AddShare("Gone", 999'999'999);
  AddShare("Missing");
  AddShare("NoDesc");
  AddShare("Taken");
  AddShare("Locked");
  AddShare("Good");

  // The game holds locked.dds open once it was hashed: every later opening fails.
  world_.fs.FailOn(
      testing::FsOp::kOpenRead,
      [opened = 0](const std::string& path) mutable {
        return path.ends_with("locked.dds") && ++opened > 1;
      },
      "the file is in use by another process");
  EXPECT_EQ(Publish(), 1);
  const std::string locked_error =
      base::path::Join(Folder("Locked"), "locked.dds") + ": the file is in use by another process";
  const struct {
    std::int64_t pool;
    const char* name;
    std::string error;
  } want[] = {
      {999'999'999, "Gone", "you are no longer in this pool"},
      {device_.pool_id, "Missing", "local folder missing: " + Folder("Missing")},
      {device_.pool_id, "NoDesc", "no description.lua in " + Folder("NoDesc")},
      {device_.pool_id, "Taken",
       "another member already shares A-10CII/Taken in this pool; rename your livery folder"},
      {device_.pool_id, "Locked", locked_error},
      {device_.pool_id, "Good", ""},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto share = StoredIn(w.pool, w.name);
    ASSERT_TRUE(share) << "a failing share stays";
    EXPECT_EQ(share->LastError, w.error);
    if (!w.error.empty() && w.pool == device_.pool_id) {
      EXPECT_TRUE(Logged(fmt::format("share A-10CII/{} -> pool {}: {}", w.name, w.pool, w.error)));
    }
  }
  EXPECT_EQ(StoredIn(999'999'999, "Gone").value_or(state::Share{}).FileCache.size(), 0u)
      << "not looked at";
  EXPECT_EQ(Stored("NoDesc").value_or(state::Share{}).FileCache.size(), 1u)
      << "the cache is kept all the same";
  EXPECT_NE(Stored("Locked").value_or(state::Share{}).SessionID, "") << "kept for the next attempt";
  EXPECT_NE(Stored("Good").value_or(state::Share{}).LastHash, "");
  // Only the two shares that got as far as a session talked to the service.
  int opened = 0;
  for (const std::string& call : Calls()) opened += call.starts_with("open ") ? 1 : 0;
  EXPECT_EQ(opened, 2);
}

TEST_F(PublisherTest, ContentThePoolHoldsAlreadyIsPublishedWithoutUpload) {
  // The same content under this account and name, active in the pool.
  WriteLivery("Known", {{"skin.dds", 300}});
  auto version = PublishAs("Known", "Known");
  ASSERT_TRUE(version) << version.error().text();
  AddShare("Known");
  EXPECT_EQ(Publish(), 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  auto share = Stored("Known");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->LastHash, version->manifest_hash);
  EXPECT_EQ(share->LiveryID, version->livery_id);
  EXPECT_EQ(share->LastError, "");

  // The service answers the opening that it holds this content: published all the same.
  WriteLivery("Same", {{"skin.dds", 300}});
  AddShare("Same");
  ASSERT_TRUE(service()->AddFault({{"kind", "status"},
                                   {"status", 409},
                                   {"detail", "content is identical to the current version"},
                                   {"method", "POST"},
                                   {"path_prefix", "/api/v1/agent/uploads"}}));
  EXPECT_EQ(Publish(), 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{"open 409"});
  share = Stored("Same");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->LastHash, ManifestHash("Same"));
  EXPECT_EQ(share->SessionID, "");
  EXPECT_EQ(share->LastError, "");
}

TEST_F(PublisherTest, StopsSharingALiveryTheWebsiteWithdrew) {
  WriteLivery("Old", {{"skin.dds", 100}});
  AddShare("Old");
  EXPECT_EQ(Publish(), 1);
  const std::int64_t id = Stored("Old").value_or(state::Share{}).LiveryID;
  ASSERT_TRUE(service()->Admin("POST", "/admin/liveries/" + std::to_string(id) + "/status",
                               {{"status", "withdrawn"}}));
  Calls();
  EXPECT_EQ(Publish(), 0);
  EXPECT_FALSE(Stored("Old")) << "the share is gone";
  EXPECT_TRUE(Logged("stopped sharing A-10CII/Old: it was withdrawn on the website"));
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

TEST_F(PublisherTest, RemovingTheShareDuringAnUploadAbortsTheSession) {
  WriteLivery("Removed", {{"big.dds", 2000}});
  AddShare("Removed");
  progress_.hook = [&](const std::string& text) {
    if (text != "uploading big.dds (1/2)") return;
    std::lock_guard lock(*st_);
    st_->RemoveShare(device_.pool_id, kAircraft, "Removed");
  };
  EXPECT_EQ(Publish(), 0);
  // The blob in progress is finished; the next check finds the share gone.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open 200", "chunk big.dds 0/2 1000 200",
                                               "chunk big.dds 1/2 1000 200", "complete big.dds 200",
                                               "abort 200"}));
  EXPECT_FALSE(Stored("Removed"));
  EXPECT_TRUE(Logged(fmt::format(
      "share A-10CII/Removed -> pool {}: share was removed; upload aborted", device_.pool_id)));
  EXPECT_FALSE(OnService("Removed"));
}

}  // namespace
}  // namespace crv::sync
