// Whole sync cycles of the engine against the development service, with real files.

#include "sync/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/path.h"
#include "base/version.h"
#include "dcs/marker.h"
#include "sync/state_lock.h"
#include "testing/sync_world.h"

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

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    CRV_NEED_DEVSERVICE(url);
    ASSERT_TRUE(w_.Start(url));
    agent_dir_ = std::make_unique<testing::ScopedEnv>("CRV_AGENT_DIR", w_.agent_dir.c_str());
    saved_games_ = std::make_unique<testing::ScopedEnv>("CRV_SAVED_GAMES", w_.dir.Join("Saved Games").c_str());
    data_home_ = std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", w_.dir.Join("data-home").c_str());
    w_.dir.WriteFile("agent/config.json", "{\"server_url\": \"" + url + "\"}");
    auto cfg = config::Config::Load(fs_);
    ASSERT_TRUE(cfg) << cfg.error().text();
    cfg_ = std::move(*cfg);
    ASSERT_TRUE(cfg_->SetToken(w_.device.token));
    client_ = api::Client::New(url, [this] { return cfg_->Token(); }, kVersion,
                               platform::NewHttpClient(10min), fs_);
    Timing timing;
    timing.first_cycle = 1h;  // cycles run when the test asks
    timing.now = [this] { return clock_.load(); };
    engine_ = Engine::New(*cfg_, *w_.state, *client_, fs_, *w_.log, kVersion, timing);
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
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> items;
    auto reports = w_.service->Admin("GET", "/admin/reports");
    EXPECT_TRUE(reports);
    for (const base::Json& r : (*reports)["states"]) {
      if (r["device_id"] != w_.device.device_id || r["pool_id"] != w_.device.pool_id) continue;
      for (const base::Json& i : r["items"]) {
        items.emplace_back(i["livery_id"].get<std::int64_t>(), i["state"].get<std::string>(),
                           i["installed_version_id"].is_null()
                               ? 0
                               : i["installed_version_id"].get<std::int64_t>());
      }
    }
    return items;
  }
  std::size_t StateReports() {
    auto reports = w_.service->Admin("GET", "/admin/reports");
    std::size_t n = 0;
    for (const base::Json& r : (*reports)["state_history"]) {
      if (r["device_id"] == w_.device.device_id) ++n;
    }
    return n;
  }
  bool Logged(const std::string& text) {
    for (const std::string& line : w_.log->Tail(400)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::SyncWorld w_;
  ThrowingFileSystem fs_;
  std::unique_ptr<testing::ScopedEnv> agent_dir_, saved_games_, data_home_;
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

  ASSERT_TRUE(w_.service->Admin("POST", "/admin/liveries/" + std::to_string(blue->livery_id) + "/status",
                                {{"status", "withdrawn"}}));
  s = Cycle();
  EXPECT_EQ(s.Installed, 0);
  EXPECT_EQ(Report(), (std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>{
                          {red->livery_id, "excluded", 0}}));
  EXPECT_FALSE(w_.dir.Exists("Saved Games/DCS/Liveries/F-16C_50/Blue/.crv.json"));
  EXPECT_EQ(w_.dir.ReadFile("Saved Games/DCS/Liveries/F-16C_50/Blue/a.dds"), Bytes(5000, 2));
  EXPECT_TRUE(Logged("F-16C_50/Blue is no longer shared in pool"));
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
    EXPECT_EQ(!cfg_->Token().empty(), c.token_kept);
    EXPECT_EQ(s.Linked, c.linked);
    EXPECT_TRUE(Logged("sync error: " + want));
    ASSERT_TRUE(w_.service->ClearFaults());
  }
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

}  // namespace
}  // namespace crv::sync
