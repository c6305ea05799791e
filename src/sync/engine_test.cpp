// Whole sync cycles of the engine against the development service, with real files.

#include "sync/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/path.h"
#include "base/version.h"
#include "dcs/marker.h"
#include "testing/sync_world.h"
#include "testing/wait_until.h"

namespace crv::state {
// Conflict records in failure messages as the page lists them, not as bytes.
void PrintTo(const Conflict& c, std::ostream* os) { *os << ConflictJson(c).dump(); }
}  // namespace crv::state

namespace crv::sync {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FsOp;

constexpr char kDescription[] = "livery = {}\n";

// A file system that throws from listings of a folder named "boom" while armed: a fault of
// the program, not a returned failure.
class ThrowingFileSystem : public testing::FaultFileSystem {
 public:
  std::atomic<bool> armed{false};
  Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override {
    if (armed && base::path::Base(path) == "Saved Games") throw std::runtime_error("boom");
    return FaultFileSystem::ReadDir(path);
  }
};

TEST(CycleGapTest, PollMinutesPlusTheSpread) {
  const Timing t;
  struct Case {
    std::int64_t poll_minutes;
    std::chrono::nanoseconds since_epoch;
    std::chrono::seconds want;
  } cases[] = {
      {2, 45'000'000'007ns, 127s},  // 45000000007 mod 30 = 7
      {2, 60s, 120s},
      {10, 29ns, 629s},
      {10, 1'700'000'000s + 59ns, 619s},  // 1700000000000000059 mod 30 = 19
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.count());
    EXPECT_EQ(cycleGap(c.poll_minutes, std::chrono::system_clock::time_point(c.since_epoch), t),
              c.want);
  }
}

TEST(RetryGapTest, SoonerAfterFailuresThenThePollInterval) {
  const Timing t;
  const auto spread7 = std::chrono::system_clock::time_point(45'000'000'007ns);  // 7 s more
  const struct {
    int failures;
    std::int64_t poll_minutes;
    std::chrono::seconds want;
  } cases[] = {
      {0, 10, 607s},  // no failure: the ordinary gap
      {1, 10, 37s},   // 30 s
      {2, 10, 67s},   // 1 min
      {3, 10, 127s},  // 2 min
      {4, 10, 307s},  // 5 min
      {5, 10, 607s},  // then the poll interval
      {40, 10, 607s},
      {4, 2, 127s},   // never longer than the poll interval
      {3, 2, 127s},
      {1, 2, 37s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures, poll " + std::to_string(c.poll_minutes));
    EXPECT_EQ(retryGap(c.failures, c.poll_minutes, spread7, t), c.want);
  }
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    CRV_NEED_DEVSERVICE(url);
    ASSERT_TRUE(w_.Start(url));
    saved_games_ = std::make_unique<testing::ScopedEnv>("CRV_SAVED_GAMES", w_.dir.Join("Saved Games").c_str());
    data_home_ = std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", w_.dir.Join("data-home").c_str());
    w_.dir.WriteFile("agent/config.json", "{\"server_url\": \"" + url + "\"}");
    auto cfg = config::Config::Load(w_.agent_dir, fs_);
    ASSERT_TRUE(cfg) << cfg.error().text();
    cfg_ = std::move(*cfg);
    ASSERT_TRUE(cfg_->SetToken(w_.device.token));
    client_ = api::Client::New(url, [this] { return cfg_->Token(); }, kVersion,
                               platform::NewHttpClient(10min, 10min), fs_);
    Timing timing;
    timing.first_cycle = 1h;  // cycles run when the test asks
    timing.now = [this] { return clock_.load(); };
    engine_ = Engine::New(*cfg_, *w_.state, *client_, fs_, *w_.log, kVersion, w_.agent_dir, timing);
  }
  void TearDown() override {
    if (w_.service) static_cast<void>(w_.service->ClearFaults());
    run_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  // Asks for one cycle and waits until it has ended.
  Status Cycle() {
    if (!loop_.joinable()) loop_ = std::thread([this] { engine_->Run(run_.get_token()); });
    const auto before = engine_->Status().LastSync;
    engine_->Trigger();
    for (int i = 0; i < 6000; ++i) {
      Status s = engine_->Status();
      if (s.LastSync != before && !s.Running) return s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no cycle ended";
    return engine_->Status();
  }
  // The latest state report of this device for the world's pool: items as (id, state, version).
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> Report() {
    return ReportOf(w_.device.pool_id);
  }
  // The latest state report of this device for `pool_id`: items as (id, state, version).
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> ReportOf(std::int64_t pool_id) {
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> items;
    auto reports = w_.service->Admin("GET", "/admin/reports");
    EXPECT_TRUE(reports);
    if (!reports) return items;
    for (const base::Json& r : (*reports)["states"]) {
      if (r["device_id"] != w_.device.device_id || r["pool_id"] != pool_id) continue;
      for (const base::Json& i : r["items"]) {
        items.emplace_back(i["livery_id"].get<std::int64_t>(), i["state"].get<std::string>(),
                           i["installed_version_id"].is_null()
                               ? 0
                               : i["installed_version_id"].get<std::int64_t>());
      }
    }
    return items;
  }
  std::vector<state::Conflict> Conflicts() {
    std::lock_guard lock(*w_.state);
    return w_.state->Conflicts;
  }
  // The names in a folder, sorted.
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<std::string> names;
    auto entries = fs_.ReadDir(w_.dir.Join(rel));
    EXPECT_TRUE(entries) << rel << ": " << entries.error().text();
    if (!entries) return names;
    for (const platform::DirEntry& e : *entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::size_t StateReports() {
    auto reports = w_.service->Admin("GET", "/admin/reports");
    std::size_t n = 0;
    for (const base::Json& r : (*reports)["state_history"]) {
      if (r["device_id"] == w_.device.device_id) ++n;
    }
    return n;
  }
  // A new engine with `timing` (and `game` for whether DCS runs), the old one's loop stopped
  // first.
  void Rebuild(Timing timing, GameWatch::Probe game = gameProcessRuns) {
    run_.request_stop();
    if (loop_.joinable()) loop_.join();
    run_ = std::stop_source();
    engine_ = Engine::New(*cfg_, *w_.state, *client_, fs_, *w_.log, kVersion, w_.agent_dir,
                          std::move(timing), std::move(game));
  }
  // The recent events as "<kind> <aircraft>/<name> v<version> in <pool>", newest first.
  static std::vector<std::string> Recent(const Status& s) {
    std::vector<std::string> out;
    for (const Event& e : s.Recent) {
      out.push_back(fmt::format("{} {}/{} v{} in {}{}", eventWord(e.kind), e.aircraft, e.name,
                                e.version, e.pool, e.reason.empty() ? "" : ": " + e.reason));
    }
    return out;
  }
  std::string PoolName() {
    auto answer = client_->Sync({}, "");
    EXPECT_TRUE(answer);
    return answer && !answer->Pools.empty() ? answer->Pools[0].PoolName : "";
  }
  bool Logged(const std::string& text) {
    for (const std::string& line : w_.log->Tail(400)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::SyncWorld w_;
  ThrowingFileSystem fs_;
  std::unique_ptr<testing::ScopedEnv> saved_games_, data_home_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<api::Client> client_;
  std::atomic<std::chrono::steady_clock::time_point> clock_{std::chrono::steady_clock::time_point{}};
  std::unique_ptr<Engine> engine_;
  std::stop_source run_;
  std::thread loop_;
};

TEST_F(EngineTest, CyclesInstallReportAndForget) {
  auto blue = w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}, {"a.dds", Bytes(5000, 1)}});
  auto red = w_.Publish("A-10CII", "Red", {{"description.lua", kDescription}});
  ASSERT_TRUE(blue && red);
  ASSERT_TRUE(w_.service->Admin("POST", "/admin/exclusions",
                                {{"pool_id", w_.device.pool_id},
                                 {"account_id", w_.device.account_id},
                                 {"aircraft_folder", "a-10cii"}}));

  Status s = Cycle();
  EXPECT_EQ(s.LastError, "");
  EXPECT_TRUE(s.Linked);
  EXPECT_EQ(s.Installed, 1);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Conflicts, 0);
  EXPECT_EQ(s.BytesDown, 5000 + static_cast<std::int64_t>(sizeof(kDescription) - 1));
  EXPECT_EQ(Report(), (std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>{
                          {blue->livery_id, "installed", blue->version_id},
                          {red->livery_id, "excluded", 0}}));
  const std::string pool = PoolName();
  EXPECT_EQ(Recent(s), (std::vector<std::string>{"installed F-16C_50/Blue v1 in " + pool}));
  EXPECT_EQ(s.Arrived, 1);
  EXPECT_FALSE(s.Transfer);
  EXPECT_TRUE(s.Failed.empty());
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds"), Bytes(5000, 1));
  EXPECT_TRUE(w_.dir.Exists("agent/state.json"));

  // A new version is installed by the next cycle; a withdrawn livery is forgotten.
  auto blue2 = w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}, {"a.dds", Bytes(5000, 2)}});
  ASSERT_TRUE(blue2);
  s = Cycle();
  EXPECT_EQ(Report(), (std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>{
                          {blue->livery_id, "installed", blue2->version_id},
                          {red->livery_id, "excluded", 0}}));
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds"), Bytes(5000, 2));
  EXPECT_EQ(Recent(s), (std::vector<std::string>{"updated F-16C_50/Blue v2 in " + pool,
                                                 "installed F-16C_50/Blue v1 in " + pool}));

  ASSERT_TRUE(w_.service->Admin("POST", "/admin/liveries/" + std::to_string(blue->livery_id) + "/status",
                                {{"status", "withdrawn"}}));
  s = Cycle();
  EXPECT_EQ(s.Installed, 0);
  EXPECT_EQ(Report(), (std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>{
                          {red->livery_id, "excluded", 0}}));
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50/Blue/.crv.json"));
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds"), Bytes(5000, 2));
  EXPECT_TRUE(Logged("F-16C_50/Blue is no longer shared in pool"));
  EXPECT_EQ(Recent(s), (std::vector<std::string>{"removed F-16C_50/Blue v2 in " + pool,
                                                 "updated F-16C_50/Blue v2 in " + pool,
                                                 "installed F-16C_50/Blue v1 in " + pool}));
  EXPECT_EQ(s.Arrived, 2);
  // Nothing arrives by a cycle that only finds everything in place, and nothing is removed twice.
  s = Cycle();
  EXPECT_EQ(s.Recent.size(), 3u);
}

TEST_F(EngineTest, AFailedInstallKeepsItsReasonAndIsTriedAgainSoonWithoutAClick) {
  // Short clocks, and a poll interval so long that only a retry can come in time.
  Timing timing;
  timing.first_cycle = 1h;
  timing.second = 10ms;
  timing.minute = 20ms;
  Rebuild(timing);
  cfg_->PollMinutes = 100'000;
  auto blue = w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}, {"a.dds", Bytes(5000, 1)}});
  ASSERT_TRUE(blue);
  const std::string folder = w_.dir.Join("Saved Games/DCS/Liveries/F-16C_50/Blue");
  fs_.FailOn(FsOp::kMakeDir, [folder](const std::string& p) { return p == folder; }, "disk full");

  const auto before = std::chrono::system_clock::now();
  Status s = Cycle();
  // Not a failed cycle, but not a success either: the livery stays pending with its reason.
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Problem, "");
  EXPECT_EQ(s.Pending, 1);
  EXPECT_EQ(s.Installed, 0);
  ASSERT_EQ(s.Failed.size(), 1u);
  const std::string reason = s.Failed[0].reason;
  EXPECT_NE(reason.find("disk full"), std::string::npos) << reason;
  EXPECT_EQ(s.Failed[0], (Failure{w_.device.pool_id, blue->livery_id, "F-16C_50", "Blue", reason}));
  const std::string pool = PoolName();
  EXPECT_EQ(Recent(s), (std::vector<std::string>{"failed F-16C_50/Blue v1 in " + pool + ": " + reason}));
  auto views = engine_->PoolViews();
  ASSERT_TRUE(views);
  ASSERT_EQ((*views)[0].Liveries.size(), 1u);
  EXPECT_EQ((*views)[0].Liveries[0].State, "downloading");
  EXPECT_EQ((*views)[0].Liveries[0].Reason, reason);
  // The retry is planned after 30 of the short seconds and the spread, not the poll interval.
  ASSERT_TRUE(s.NextCheck);
  EXPECT_GT(*s.NextCheck, before);
  EXPECT_LT(*s.NextCheck, before + 30s);

  // Once the disk has room, the agent finishes by itself.
  fs_.Clear();
  ASSERT_TRUE(testing::WaitUntil([&] { return engine_->Status().Installed == 1; }));
  s = engine_->Status();
  EXPECT_TRUE(s.Failed.empty());
  EXPECT_EQ(Recent(s), (std::vector<std::string>{"installed F-16C_50/Blue v1 in " + pool,
                                                 "failed F-16C_50/Blue v1 in " + pool + ": " + reason}));
  views = engine_->PoolViews();
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)[0].Liveries[0].State, "installed");
  EXPECT_EQ((*views)[0].Liveries[0].Reason, "");
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds"), Bytes(5000, 1));
}

TEST_F(EngineTest, WhatArrivedCountsFromTheLastStartOfTheGame) {
  std::atomic<bool> game{false};
  Timing timing;
  timing.first_cycle = 1h;
  timing.now = [this] { return clock_.load(); };
  Rebuild(timing, [&]() -> Result<bool> { return game.load(); });
  // Each question of the status is a new look at the process list.
  auto later = [this] { clock_ = clock_.load() + GameWatch::kReuse; };

  ASSERT_TRUE(w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}}));
  Status s = Cycle();
  EXPECT_EQ(s.Arrived, 1);
  EXPECT_FALSE(s.GameRunning);

  // The game starts and loads what is there: nothing new for it.
  game = true;
  later();
  s = engine_->Status();
  EXPECT_TRUE(s.GameRunning);
  EXPECT_EQ(s.Arrived, 0);

  // An update while it runs is new for the game.
  ASSERT_TRUE(w_.Publish("F-16C_50", "Blue", {{"description.lua", "livery = {} -- v2\n"}}));
  later();
  s = Cycle();
  EXPECT_EQ(s.Arrived, 1);
  EXPECT_TRUE(s.GameRunning);

  // Until the game starts again.
  game = false;
  later();
  EXPECT_EQ(engine_->Status().Arrived, 1);
  game = true;
  later();
  s = engine_->Status();
  EXPECT_EQ(s.Arrived, 0);
  EXPECT_EQ(s.Recent.size(), 2u) << "what happened stays in the recent list";
}

// An update while the game holds one of the livery's files: the livery waits, named as such
// on the page, the downloads are slowed until the user asks for full speed; when the game ends
// the update goes in without being asked for, and the limit is gone.
TEST_F(EngineTest, AnUpdateWaitsForTheGameAndGoesInWhenItEnds) {
  std::atomic<bool> game{false};
  Timing timing;
  timing.first_cycle = 1h;
  Rebuild(timing, [&]() -> Result<bool> { return game.load(); });
  ASSERT_TRUE(w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}, {"a.dds", Bytes(5000, 1)}}));
  Status s = Cycle();
  EXPECT_FALSE(s.SlowedKbps);
  EXPECT_EQ(s.ToJson()["slowed_kbps"], nullptr);

  auto v2 = w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}, {"a.dds", Bytes(5000, 2)}});
  ASSERT_TRUE(v2);
  const std::string held = w_.dir.Join("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds");
  fs_.FailOn(FsOp::kCheckReplaceable, [held](const std::string& p) { return p == held; },
             "sharing violation");
  game = true;
  // The watch answers from its last look for a while; wait until it has seen the game.
  for (int i = 0; i < 1000 && !engine_->Status().GameRunning; ++i) std::this_thread::sleep_for(10ms);
  s = Cycle();
  ASSERT_TRUE(s.GameRunning);
  EXPECT_EQ(s.SlowedKbps, std::optional<std::int64_t>(2048));
  EXPECT_EQ(s.ToJson()["slowed_kbps"], 2048);
  EXPECT_EQ(s.Problem, "");
  ASSERT_EQ(s.Failed.size(), 1u);
  EXPECT_TRUE(s.Failed[0].waiting);
  EXPECT_EQ(s.Failed[0].reason, "DCS is running and holds a.dds");
  EXPECT_EQ(s.ToJson()["failed"][0]["waiting"], true);
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds"), Bytes(5000, 1));
  auto views = engine_->PoolViews();
  ASSERT_TRUE(views);
  ASSERT_EQ((*views)[0].Liveries.size(), 1u);
  EXPECT_EQ((*views)[0].Liveries[0].State, "waiting");
  EXPECT_EQ((*views)[0].Liveries[0].Reason, "DCS is running and holds a.dds");
  EXPECT_EQ(Report(), (std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>{
                          {v2->livery_id, "pending", 0}}));
  EXPECT_TRUE(Recent(s).size() == 1u) << "waiting is not a change";

  engine_->FullSpeedWhilePlaying();
  s = engine_->Status();
  EXPECT_TRUE(s.FullSpeed);
  EXPECT_FALSE(s.SlowedKbps);

  // The game ends and lets go of the file: no trigger, the update goes in by itself.
  fs_.Clear();
  game = false;
  for (int i = 0; i < 3000; ++i) {
    s = engine_->Status();
    if (!s.Running && s.Failed.empty() && s.Installed == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds"), Bytes(5000, 2));
  EXPECT_TRUE(s.Failed.empty());
  EXPECT_FALSE(s.GameRunning);
  EXPECT_FALSE(s.FullSpeed) << "the choice ends with the game";
  EXPECT_TRUE(Logged("DCS closed; installing what waited for it"));
}

TEST_F(EngineTest, TheTransferIsVisibleWhileTheBytesArrive) {
  Timing timing;
  timing.first_cycle = 1h;
  Rebuild(timing);  // the real clock, so that the rate is measured
  auto blue = w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}, {"a.dds", Bytes(600'000, 1)}});
  ASSERT_TRUE(blue);
  ASSERT_TRUE(w_.service->AddFault({{"kind", "throttle"}, {"path_prefix", "/api/v1/agent/blobs/"},
                                    {"bytes_per_second", 200'000}, {"count", -1}}));
  const std::int64_t total = 600'000 + static_cast<std::int64_t>(sizeof(kDescription) - 1);
  loop_ = std::thread([this] { engine_->Run(run_.get_token()); });
  engine_->Trigger();

  // Half way: the transfer tells which livery, how far and how fast, and the byte counter has
  // grown with it.
  Status s;
  ASSERT_TRUE(testing::WaitUntil([&] {
    s = engine_->Status();
    return s.Transfer && s.Transfer->done > total / 2 && s.Transfer->rate > 0;
  }));
  EXPECT_FALSE(s.Transfer->up);
  EXPECT_EQ(s.Transfer->aircraft, "F-16C_50");
  EXPECT_EQ(s.Transfer->name, "Blue");
  EXPECT_EQ(s.Transfer->total, total);
  EXPECT_EQ(s.Transfer->liveries_left, 1);
  EXPECT_LT(s.Transfer->done, total);
  EXPECT_GT(s.Transfer->percent, 49);
  EXPECT_LT(s.Transfer->percent, 100);
  EXPECT_TRUE(s.Transfer->seconds_left);
  EXPECT_GE(s.BytesDown, s.Transfer->done - 100'000) << "the counter grows while the bytes arrive";
  EXPECT_GT(s.BytesDown, 0);

  ASSERT_TRUE(testing::WaitUntil([&] {
    s = engine_->Status();
    return s.Installed == 1 && !s.Running;
  }));
  EXPECT_FALSE(s.Transfer);
  EXPECT_EQ(s.BytesDown, total);
}

struct FailureCase {
  const char* what;
  const char* path_prefix;  // the call answered with `status`
  int status;
  bool token_kept;
  bool linked;
};

TEST_F(EngineTest, ServiceFailuresEndTheCycle) {
  const FailureCase cases[] = {
      {"hello 503", "/api/v1/agent/hello", 503, true, true},
      {"sync 503", "/api/v1/agent/sync", 503, true, true},
      {"sync 401", "/api/v1/agent/sync", 401, true, false},
      {"hello 401", "/api/v1/agent/hello", 401, false, false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cfg_->SetToken(w_.device.token));
    ASSERT_TRUE(w_.service->AddFault({{"kind", "status"}, {"status", c.status},
                                      {"path_prefix", c.path_prefix}, {"detail", "try later"}}));
    const Status s = Cycle();
    const std::string want = "HTTP " + std::to_string(c.status) + ": try later";
    EXPECT_EQ(s.LastError, want);
    EXPECT_EQ(s.Problem, c.status == 401 ? "This PC is no longer linked"
                                         : "The squad service answered with an error");
    EXPECT_EQ(!cfg_->Token().empty(), c.token_kept);
    EXPECT_EQ(s.Linked, c.linked);
    EXPECT_TRUE(Logged("sync error: " + want));
    ASSERT_TRUE(w_.service->ClearFaults());
  }
}

TEST_F(EngineTest, AServiceThatCannotBeReachedIsSaidSoAndTriedAgainSoon) {
  // A client for a port where nothing listens (the discard port, never served on loopback).
  const int closed = 9;
  client_ = api::Client::New("http://127.0.0.1:" + std::to_string(closed),
                             [this] { return cfg_->Token(); }, kVersion,
                             platform::NewHttpClient(10min, 10min), fs_);
  Timing timing;
  timing.first_cycle = 1h;
  Rebuild(timing);
  const auto before = std::chrono::system_clock::now();
  const Status s = Cycle();
  EXPECT_EQ(s.Problem, "Cannot reach the squad service");
  EXPECT_NE(s.LastError.find("127.0.0.1:" + std::to_string(closed)), std::string::npos) << s.LastError;
  ASSERT_TRUE(s.NextCheck);
  EXPECT_GE(*s.NextCheck, before + 30s);
  EXPECT_LT(*s.NextCheck, before + 60s) << "tried again after 30 s and the spread";
}

TEST_F(EngineTest, CancellingMidPoolSendsNoReportAndSavesNothing) {
  ASSERT_TRUE(w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}}));
  ASSERT_TRUE(w_.Publish("F-16C_50", "Red", {{"description.lua", kDescription}}));
  fs_.FailOn(FsOp::kLstat, [this](const std::string& p) {
    if (base::path::Base(p) == "Blue") run_.request_stop();
    return false;
  }, "");
  loop_ = std::thread([this] { engine_->Run(run_.get_token()); });
  engine_->Trigger();
  loop_.join();
  const Status s = engine_->Status();
  EXPECT_EQ(s.LastError, "sync cancelled");
  EXPECT_EQ(StateReports(), 0u);
  EXPECT_FALSE(w_.dir.Exists("agent/state.json"));
}

TEST_F(EngineTest, AFailedSaveIsTheCyclesFailureAfterTheReports) {
  ASSERT_TRUE(w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}}));
  w_.fs.FailOn(FsOp::kWrite, testing::FaultFileSystem::Named("state.json.tmp"), "disk full");
  const Status s = Cycle();
  EXPECT_NE(s.LastError.find("disk full"), std::string::npos) << s.LastError;
  EXPECT_EQ(s.Installed, 1);
  EXPECT_EQ(StateReports(), 1u);
}

TEST_F(EngineTest, AnInternalFaultIsCaughtAndTheNextCycleRuns) {
  static_cast<void>(engine_->Status());  // the status's own discovery is done for 30 seconds
  fs_.armed = true;
  Status s = Cycle();
  EXPECT_EQ(s.LastError, "internal error: boom");
  EXPECT_FALSE(s.Running);
  EXPECT_TRUE(Logged("sync cycle panic: boom"));
  fs_.armed = false;
  s = Cycle();
  EXPECT_EQ(s.LastError, "");
}

TEST_F(EngineTest, StatusDiscoversFoldersAtMostEvery30Seconds) {
  ASSERT_TRUE(cfg_->SetToken(""));
  auto listings = [this] {
    std::size_t n = 0;
    for (const std::string& p : fs_.Seen(FsOp::kReadDir)) n += base::path::Base(p) == "Saved Games";
    return n;
  };
  auto s = engine_->Status();
  ASSERT_TRUE(s.Roots);
  EXPECT_EQ(*s.Roots, std::vector<std::string>{"DCS"});
  EXPECT_EQ(listings(), 1u);
  ASSERT_TRUE(fs_.MakeDirs(w_.dir.Join("Saved Games/DCS.openbeta"), 0755));
  clock_ = clock_.load() + 30s;
  EXPECT_EQ(*engine_->Status().Roots, std::vector<std::string>{"DCS"});
  EXPECT_EQ(listings(), 1u);
  clock_ = clock_.load() + 1s;
  EXPECT_EQ(*engine_->Status().Roots, (std::vector<std::string>{"DCS", "DCS.openbeta"}));
  EXPECT_EQ(listings(), 2u);
  // A folder switch forgets the discovery at once.
  engine_->RootsChanged();
  static_cast<void>(engine_->Status());
  EXPECT_EQ(listings(), 3u);
}

using Items = std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>;

TEST_F(EngineTest, ExclusionsWrittenInCapitalsAreFolded) {
  auto lower = w_.Publish("f-16c_50", "Lower", {{"description.lua", kDescription}});
  auto upper = w_.Publish("F-16C_50", "Upper", {{"description.lua", kDescription}});
  auto hog = w_.Publish("A-10CII", "Hog", {{"description.lua", kDescription}});
  ASSERT_TRUE(lower && upper && hog);
  ASSERT_TRUE(w_.service->Admin("POST", "/admin/exclusions",
                                {{"pool_id", w_.device.pool_id},
                                 {"account_id", w_.device.account_id},
                                 {"aircraft_folder", "F-16C_50"}}));

  const Status s = Cycle();
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Installed, 1);
  EXPECT_EQ(s.Conflicts, 0);
  EXPECT_EQ(Report(), (Items{{lower->livery_id, "excluded", 0},
                             {upper->livery_id, "excluded", 0},
                             {hog->livery_id, "installed", hog->version_id}}));
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/f-16c_50"));
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50"));
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/A-10CII/Hog/description.lua"), kDescription);
}

TEST_F(EngineTest, TwoPoolsOfferingOneNameInstallTheFirstAndRecordAConflictForTheOther) {
  auto second = w_.service->CreatePool("second-" + std::to_string(w_.device.device_id));
  ASSERT_TRUE(second);
  ASSERT_TRUE(w_.service->AddMember(*second, w_.device.account_id, "member"));
  ASSERT_TRUE(w_.service->AddMember(*second, w_.other_account, "owner"));
  // The same aircraft and livery name, in other letter cases, with other content.
  auto a = w_.Publish("F-16C_50", "Blue", {{"description.lua", "-- first pool\n"}});
  auto b = w_.service->Publish(*second, w_.other_account, "f-16c_50", "BLUE",
                               {{"description.lua", "-- second pool\n"}});
  ASSERT_TRUE(a && b);
  // The pool the service's answer lists first owns the name.
  auto answer = client_->Sync({}, "");
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer->Pools.size(), 2u);
  const bool world_first = answer->Pools[0].PoolID == w_.device.pool_id;
  struct Offer {
    std::int64_t pool_id;
    testing::DevVersion version;
    std::string aircraft, name, content;
  };
  const Offer world{w_.device.pool_id, *a, "F-16C_50", "Blue", "-- first pool\n"};
  const Offer other{*second, *b, "f-16c_50", "BLUE", "-- second pool\n"};
  const Offer& winner = world_first ? world : other;
  const Offer& loser = world_first ? other : world;

  Status s = Cycle();
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Installed, 1);
  EXPECT_EQ(s.Conflicts, 1);
  EXPECT_EQ(ReportOf(winner.pool_id),
            (Items{{winner.version.livery_id, "installed", winner.version.version_id}}));
  EXPECT_EQ(ReportOf(loser.pool_id), (Items{{loser.version.livery_id, "conflict", 0}}));
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/" + winner.aircraft + "/" + winner.name +
                            "/description.lua"),
            winner.content);
  EXPECT_EQ(Conflicts(), (std::vector<state::Conflict>{
                             {loser.pool_id, loser.version.livery_id, loser.aircraft, loser.name,
                              "same aircraft/livery name is shared in another pool"}}));

  // A livery its pool excludes claims no name: the other pool's copy is installed and its
  // conflict goes.
  ASSERT_TRUE(w_.service->Admin("POST", "/admin/exclusions",
                                {{"pool_id", winner.pool_id},
                                 {"account_id", w_.device.account_id},
                                 {"livery_id", winner.version.livery_id}}));
  s = Cycle();
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Installed, 1);
  EXPECT_EQ(s.Conflicts, 0);
  EXPECT_EQ(ReportOf(winner.pool_id), (Items{{winner.version.livery_id, "excluded", 0}}));
  EXPECT_EQ(ReportOf(loser.pool_id),
            (Items{{loser.version.livery_id, "installed", loser.version.version_id}}));
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/" + loser.aircraft + "/" + loser.name +
                            "/description.lua"),
            loser.content);
  EXPECT_EQ(Conflicts(), std::vector<state::Conflict>{});
}

TEST_F(EngineTest, AnInstallConflictBecomesAConflictRecordUntilAGoodVersionComes) {
  // Blue is installed first, so its folder carries the agent's marker when a version with a
  // path outside the folder arrives; Red's version names one file twice in two letter cases.
  auto blue = w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}});
  ASSERT_TRUE(blue);
  ASSERT_EQ(Cycle().Installed, 1);
  auto blue2 =
      w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}, {"../evil.dds", "x"}});
  auto red = w_.Publish("F-16C_50", "Red",
                        {{"description.lua", kDescription}, {"Skin.dds", "a"}, {"skin.dds", "b"}});
  ASSERT_TRUE(blue2 && red);

  Status s = Cycle();
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Installed, 0);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Conflicts, 2);
  EXPECT_EQ(Report(), (Items{{blue->livery_id, "conflict", 0}, {red->livery_id, "conflict", 0}}));
  const std::string outside =
      "../evil.dds: unsafe path (symlink/junction or outside livery folder)";
  const std::string twice =
      "skin.dds: server sent this path twice (letter case aside); refusing to touch the folder";
  EXPECT_EQ(Conflicts(), (std::vector<state::Conflict>{
                             {w_.device.pool_id, blue->livery_id, "F-16C_50", "Blue", outside},
                             {w_.device.pool_id, red->livery_id, "F-16C_50", "Red", twice}}));
  EXPECT_TRUE(Logged("download F-16C_50/Blue into DCS failed: " + outside));
  EXPECT_TRUE(Logged("download F-16C_50/Red into DCS failed: " + twice));
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50/evil.dds"));
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50/Red"));
  EXPECT_NE(w_.dir.ReadFile("agent/state.json").find(outside), std::string::npos)
      << "the conflict is saved with the cycle";

  // Good versions end both conflicts.
  auto blue3 = w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}, {"a.dds", "x"}});
  auto red2 = w_.Publish("F-16C_50", "Red", {{"description.lua", kDescription}, {"skin.dds", "b"}});
  ASSERT_TRUE(blue3 && red2);
  s = Cycle();
  EXPECT_EQ(s.Installed, 2);
  EXPECT_EQ(s.Conflicts, 0);
  EXPECT_EQ(Conflicts(), std::vector<state::Conflict>{});
  EXPECT_EQ(Report(), (Items{{blue->livery_id, "installed", blue3->version_id},
                             {red->livery_id, "installed", red2->version_id}}));
}

TEST_F(EngineTest, PathsDifferingOnlyInLetterCaseMatchTheFilesOnDisk) {
  if (base::path::kSeparator != '\\') {
    GTEST_SKIP() << "a case-sensitive file system holds Skin.dds and skin.dds as two files; on "
                    "Windows, where DCS runs, they are one";
  }
  const std::string skin = Bytes(6000, 7);
  auto v1 = w_.Publish("F-16C_50", "Case",
                       {{"description.lua", kDescription}, {"Textures/Skin.DDS", skin}});
  ASSERT_TRUE(v1);
  ASSERT_EQ(Cycle().Installed, 1);
  // The next version names the same file in other letters, and changes only the description.
  const std::string description = "livery = {} -- v2\n";
  auto v2 = w_.Publish("F-16C_50", "Case",
                       {{"description.lua", description}, {"textures/skin.dds", skin}});
  ASSERT_TRUE(v2);
  auto blobs_before = w_.Requests("/api/v1/agent/blobs/");
  ASSERT_TRUE(blobs_before);

  const Status s = Cycle();
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Installed, 1);
  EXPECT_EQ(Report(), (Items{{v1->livery_id, "installed", v2->version_id}}));
  // The file on disk was matched: kept under its name, not fetched, not doubled, not trashed.
  EXPECT_EQ(Names("Saved Games/DCS/Liveries/F-16C_50/Case"),
            (std::vector<std::string>{".crv.json", "Textures", "description.lua"}));
  EXPECT_EQ(Names("Saved Games/DCS/Liveries/F-16C_50/Case/Textures"),
            std::vector<std::string>{"Skin.DDS"});
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Case/Textures/Skin.DDS"), skin);
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Case/description.lua"), description);
  auto blobs_after = w_.Requests("/api/v1/agent/blobs/");
  ASSERT_TRUE(blobs_after);
  EXPECT_EQ(blobs_after->size(), blobs_before->size() + 1) << "only the new description is fetched";
  EXPECT_EQ(s.BytesDown,
            static_cast<std::int64_t>(sizeof(kDescription) - 1 + skin.size() + description.size()));

  // The next cycle finds the folder up to date: no file list is asked for.
  auto lists = w_.Requests("/api/v1/agent/versions/");
  ASSERT_TRUE(lists);
  EXPECT_EQ(Cycle().Installed, 1);
  EXPECT_EQ(w_.Requests("/api/v1/agent/versions/")->size(), lists->size());
}

// Two liveries of one pool whose names differ only in letter case share one folder on Windows:
// the lower id is installed, the other is a conflict with its reason, and nothing of it is
// fetched, cycle after cycle.
TEST_F(EngineTest, CaseTwinsOfOnePoolSettleOnTheLowerId) {
  const struct {
    const char* what;
    std::string first, second;
  } twins[] = {
      {"accented", "\xC3\x84pfel", "\xC3\xA4pfel"},  // Äpfel, äpfel
      {"ASCII", "Blue", "BLUE"},
      {"emoji", "\xF0\x9F\x90\xBA Wolf", "\xF0\x9F\x90\xBA WOLF"},  // 🐺
  };
  std::vector<testing::DevVersion> firsts, seconds;
  std::int64_t one_each = 0;  // the bytes of the first of each pair
  int seed = 0;
  for (const auto& t : twins) {
    const std::string desc = "livery = {} -- " + t.first + "\n";
    auto a = w_.Publish("F-16C_50", t.first, {{"description.lua", desc}, {"t.dds", Bytes(4000, ++seed)}});
    // A service that tells letter cases apart keeps it a livery of its own.
    auto b = w_.service->Publish(
        w_.device.pool_id, w_.other_account, "F-16C_50", t.second,
        {{"description.lua", desc + "-- twin\n"}, {"t.dds", Bytes(7000, ++seed)}}, true);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->livery_id, b->livery_id);
    firsts.push_back(*a);
    seconds.push_back(*b);
    one_each += static_cast<std::int64_t>(desc.size()) + 4000;
  }
  Status s;
  for (int i = 0; i < 3; ++i) s = Cycle();
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.BytesDown, one_each);
  EXPECT_EQ(s.Installed, 3);
  EXPECT_EQ(s.Conflicts, 3);
  EXPECT_FALSE(w_.dir.Exists("agent/trash") && !Names("agent/trash").empty());
  const std::string reason = "another livery of this pool has the same name apart from letter case";
  auto views = engine_->PoolViews();
  ASSERT_TRUE(views && views->size() == 1);
  for (std::size_t i = 0; i < std::size(twins); ++i) {
    SCOPED_TRACE(twins[i].what);
    std::map<std::int64_t, std::pair<std::string, std::string>> rows;
    for (const PoolLivery& l : (*views)[0].Liveries) rows[l.ID] = {l.State, l.Reason};
    EXPECT_EQ(rows[firsts[i].livery_id], std::make_pair(std::string("installed"), std::string()));
    EXPECT_EQ(rows[seconds[i].livery_id], std::make_pair(std::string("conflict"), reason));
    EXPECT_TRUE(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/" + twins[i].first + "/t.dds") ==
                Bytes(4000, static_cast<int>(2 * i + 1)))
        << "the first's content";
  }
  for (const state::Conflict& c : Conflicts()) EXPECT_EQ(c.Reason, reason);
}

// A conflict lasts while its livery is one the cycle would install and the folder in its way
// is there: excluding it, withdrawing it, leaving its pool and moving the folder away each end
// it at the next cycle.
TEST_F(EngineTest, AConflictEndsWhenItsLiveryOrItsFolderGoes) {
  auto second = w_.service->CreatePool("left-" + std::to_string(w_.device.device_id));
  ASSERT_TRUE(second);
  ASSERT_TRUE(w_.service->AddMember(*second, w_.device.account_id, "member"));
  ASSERT_TRUE(w_.service->AddMember(*second, w_.other_account, "owner"));
  const struct {
    const char* name;
    bool other_pool;
    std::function<void(const testing::DevVersion&)> end;
  } cases[] = {
      {"Excluded", false,
       [&](const testing::DevVersion& v) {
         ASSERT_TRUE(w_.service->Admin("POST", "/admin/exclusions",
                                       {{"pool_id", w_.device.pool_id},
                                        {"account_id", w_.device.account_id},
                                        {"livery_id", v.livery_id}}));
       }},
      {"Withdrawn", false,
       [&](const testing::DevVersion& v) {
         ASSERT_TRUE(w_.service->Admin("POST",
                                       "/admin/liveries/" + std::to_string(v.livery_id) + "/status",
                                       {{"status", "withdrawn"}}));
       }},
      {"Left", true,
       [&](const testing::DevVersion&) {
         ASSERT_TRUE(w_.service->Admin("DELETE", "/admin/pools/" + std::to_string(*second) +
                                                     "/members/" +
                                                     std::to_string(w_.device.account_id)));
       }},
      {"Moved", false,
       [&](const testing::DevVersion&) {
         ASSERT_TRUE(fs_.Rename(w_.Folder("F-16C_50", "Moved"), w_.Folder("F-16C_50", "Moved away")));
       }},
  };
  std::vector<testing::DevVersion> versions;
  for (const auto& c : cases) {
    const std::string name = c.name;
    w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/" + name + "/description.lua", "-- mine\n");
    const std::vector<testing::DevFile> files = {{"description.lua", "-- the pool's\n"}};
    auto v = c.other_pool ? w_.service->Publish(*second, w_.other_account, "F-16C_50", name, files)
                          : w_.Publish("F-16C_50", name, files);
    ASSERT_TRUE(v);
    versions.push_back(*v);
  }
  ASSERT_EQ(Cycle().Conflicts, 4);
  ASSERT_EQ(Conflicts().size(), 4u);
  for (std::size_t i = 0; i < std::size(cases); ++i) cases[i].end(versions[i]);
  const Status s = Cycle();
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Conflicts, 0);
  EXPECT_EQ(Conflicts(), std::vector<state::Conflict>{});
  EXPECT_EQ(engine_->SharesAndConflicts().Conflicts, std::vector<state::Conflict>{});
  // The user's folders were never touched; the moved one's place holds the pool's copy now.
  for (const char* name : {"Excluded", "Withdrawn", "Left"}) {
    EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/" + std::string(name) +
                              "/description.lua"),
              "-- mine\n");
  }
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Moved away/description.lua"),
            "-- mine\n");
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Moved/description.lua"),
            "-- the pool's\n");
}

// The user's own folder shared into two pools is published into each and is the user's in
// both: no conflict between the two shares, no marker in the folder.
TEST_F(EngineTest, OneFolderSharedIntoTwoPoolsIsSharedInBoth) {
  auto second = w_.service->CreatePool("both-" + std::to_string(w_.device.device_id));
  ASSERT_TRUE(second);
  ASSERT_TRUE(w_.service->AddMember(*second, w_.device.account_id, "member"));
  const std::string folder = w_.Folder("F-16C_50", "Dawn");
  w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Dawn/description.lua", "-- dawn\n");
  for (const std::int64_t pool : {w_.device.pool_id, *second}) {
    ASSERT_TRUE(engine_->AddShare(pool, "F-16C_50", "Dawn", folder));
  }
  // Each pool's own version of the folder, as the service holds it.
  auto published = [&](std::int64_t version_no) {
    auto answer = client_->Sync({}, "");
    if (!answer || answer->Pools.size() != 2) return false;
    for (const api::SyncPool& p : answer->Pools) {
      if (p.Liveries.size() != 1 || !p.Liveries[0].OwnedByMe ||
          p.Liveries[0].VersionNo != version_no) {
        return false;
      }
    }
    return true;
  };
  for (const std::int64_t version_no : {1, 2}) {
    SCOPED_TRACE(version_no);
    if (version_no == 2) {
      w_.dir.WriteFile("Saved Games/DCS/Liveries/F-16C_50/Dawn/description.lua", "-- dawn, v2\n");
    }
    const Status s = Cycle();
    EXPECT_EQ(s.LastError, "");
    EXPECT_EQ(s.Conflicts, 0);
    EXPECT_TRUE(published(version_no));
    EXPECT_EQ(Conflicts(), std::vector<state::Conflict>{});
    auto views = engine_->PoolViews();
    ASSERT_TRUE(views && views->size() == 2);
    for (const PoolView& v : *views) {
      ASSERT_EQ(v.Liveries.size(), 1u);
      EXPECT_TRUE(v.Liveries[0].Mine);
      EXPECT_EQ(v.Liveries[0].State, "shared");
    }
    EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50/Dawn/.crv.json"));
  }
}

// A transport that holds every whole (untagged) request for the pools until released: the
// service taking its time over a full answer.
class HeldPoolsAnswer final : public platform::HttpClient {
 public:
  explicit HeldPoolsAnswer(std::unique_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
  Result<platform::HttpHead> Send(const platform::HttpRequest& request, platform::HttpBodySink& sink,
                                  std::stop_token stop) override {
    if (request.url.find("/api/v1/agent/sync") != std::string::npos &&
        platform::FindHeader(request.headers, "If-None-Match") == nullptr) {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.wait(lock, stop, [this] { return released_; });
    }
    return inner_->Send(request, sink, stop);
  }
  bool Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::unique_ptr<platform::HttpClient> inner_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false, released_ = false;
};

// After a restart the pools' tag comes from the state file and the service answers "not
// modified", so the whole answer is fetched again. The page's readers (status, pool views,
// local liveries and records) answer while the service holds that answer.
TEST_F(EngineTest, ThePageIsAnsweredWhileTheServiceHoldsThePoolsAnswer) {
  auto blue = w_.Publish("F-16C_50", "Blue", {{"description.lua", kDescription}});
  ASSERT_TRUE(blue);
  ASSERT_EQ(Cycle().Installed, 1);
  ASSERT_EQ(Cycle().Installed, 1);  // the answer's tag settles once the state was reported

  auto held = std::make_unique<HeldPoolsAnswer>(platform::NewHttpClient(10min, 10min));
  HeldPoolsAnswer& hold = *held;
  client_ = api::Client::New(w_.service->url(), [this] { return cfg_->Token(); }, kVersion,
                             std::move(held), fs_);
  Timing timing;
  timing.first_cycle = 1h;
  timing.now = [this] { return clock_.load(); };
  Rebuild(timing);
  loop_ = std::thread([this] { engine_->Run(run_.get_token()); });
  engine_->Trigger();
  ASSERT_TRUE(testing::WaitUntil([&] { return hold.Held(); }));

  auto status = std::async(std::launch::async, [this] { return engine_->Status(); });
  auto views = std::async(std::launch::async, [this] { return engine_->PoolViews(); });
  auto local = std::async(std::launch::async, [this] { return engine_->LocalLiveries(); });
  auto records = std::async(std::launch::async, [this] { return engine_->SharesAndConflicts(); });
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  const bool answered = testing::WaitUntil(
      [&] { return ready(status) && ready(views) && ready(local) && ready(records); });
  // Only the test releases the service's answer: whatever answered, answered meanwhile.
  hold.Release();
  EXPECT_TRUE(answered) << "a reader waited for the service";
  EXPECT_TRUE(status.get().Running);
  EXPECT_FALSE(views.get().has_value()) << "no answer is held yet";
  auto liveries = local.get();
  ASSERT_TRUE(liveries);
  EXPECT_EQ((*liveries)->size(), 1u);
  // The cycle goes on with the whole answer once the service gives it.
  ASSERT_TRUE(testing::WaitUntil([&] { return !engine_->Status().Running && engine_->LastSync(); }));
  EXPECT_EQ(engine_->Status().Installed, 1);
  EXPECT_EQ(engine_->Status().LastError, "");
}

}  // namespace
}  // namespace crv::sync
