// A new version of a livery whose file the game holds: the real agent leaves the folder as it
// is while DCS runs, keeps what it fetched, and installs by itself once the game has ended;
// a file held by a program that is not the game is retried, then fails as any install does.
//
// What holds the file is the platform's own: on Linux the file is made immutable and a copy of
// sleep named DCS.exe plays the game; under Wine a small Windows program, built as DCS.exe and
// as holder.exe, opens the file without sharing, as the game does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "desktop.h"
#include "install_test.h"

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A short command's exit status, or -1 when it did not end in time.
int Run(const std::vector<std::string>& argv) { return RunCommand(argv).status; }

// Holds one file of a livery folder, as the game (a process named DCS.exe runs meanwhile) or as
// another program; lets go at Release or, whatever happened, at its end.
class Holder {
 public:
  virtual ~Holder() = default;
  // Fails the test when the file is not held on return.
  virtual void Hold(const std::string& file, bool as_game) = 0;
  // Lets go of the file, the game (if any) ending first.
  virtual void Release() = 0;
  // What the system says when the agent cannot have the file.
  virtual std::string SystemText() const = 0;
};

// Linux: the file made immutable; the game, a copy of sleep named DCS.exe.
class ImmutableHolder : public Holder {
 public:
  explicit ImmutableHolder(std::string dir) : dir_(std::move(dir)) {}
  ~ImmutableHolder() override { Release(); }

  // Empty when a file in `dir` can be made immutable here; otherwise why not.
  static std::string Unsupported(const std::string& dir) {
    const std::string probe = dir + "/immutable-probe";
    WriteFile(probe, "probe");
    if (Run({"chattr", "+i", probe}) != 0) {
      return "chattr +i failed on " + probe +
             ": the held-file tests need root or CAP_LINUX_IMMUTABLE and a file system with "
             "the immutable flag";
    }
    const bool refused = ::access(probe.c_str(), W_OK) != 0 && errno == EPERM;
    Run({"chattr", "-i", probe});
    fs::remove(probe);
    return refused ? "" : "an immutable file in " + dir + " can still be written";
  }

  void Hold(const std::string& file, bool as_game) override {
    ASSERT_EQ(Run({"chattr", "+i", file}), 0) << file;
    held_ = file;
    if (!as_game) return;
    const std::string game = dir_ + "/DCS.exe";
    if (!Exists(game)) fs::copy_file("/bin/sleep", game);
    game_ = std::make_unique<Process>(Process::Start({game, "600"}, {}));
    ASSERT_TRUE(game_->Running());
  }

  void Release() override {
    if (game_) {
      game_->Signal(SIGKILL);
      EXPECT_EQ(game_->Wait(10s), 128 + SIGKILL);
      game_.reset();
    }
    if (!held_.empty()) {
      EXPECT_EQ(Run({"chattr", "-i", held_}), 0) << held_;
      held_.clear();
    }
  }

  std::string SystemText() const override { return std::strerror(EPERM); }

 private:
  std::string dir_;
  std::string held_;
  std::unique_ptr<Process> game_;
};

// Windows under Wine: DCS.exe or holder.exe of the Windows build's tools, holding the file open
// without sharing until its stop file appears. Started by the same runner as the agent, hence in
// the same Wine prefix and wineserver: the agent sees the process and the file's lock.
class WineHolder : public Holder {
 public:
  WineHolder(const AgentRunner& agent, std::string dir) : agent_(agent), dir_(std::move(dir)) {}
  ~WineHolder() override { Release(); }

  void Hold(const std::string& file, bool as_game) override {
    stop_ = dir_ + "/stop-" + std::to_string(++count_);
    const std::string exe = std::string(CRV_WINDOWS_TOOLS) + (as_game ? "/DCS.exe" : "/holder.exe");
    const std::string line = "holding " + agent_.AgentPath(file);
    // Early in a Wine session a second program sometimes fails to start at all (status 53,
    // its DLLs not found); a second start succeeds.
    for (int attempt = 0; attempt < 2; ++attempt) {
      program_ = std::make_unique<Process>(Process::Start(
          {CRV_WINE_RUN, exe, agent_.AgentPath(file), agent_.AgentPath(stop_)}, {}));
      ASSERT_TRUE(Eventually([&] { return Exists(stop_ + ".ready") || !program_->Running(); }, 60s))
          << exe << " neither held " << file << " nor ended";
      if (Exists(stop_ + ".ready")) break;
      if (attempt == 0 && program_->Wait(0ms) == 53) continue;
      FAIL() << exe << " ended with " << program_->Wait(0ms).value_or(-1) << ": "
             << program_->Stderr();
    }
    ASSERT_TRUE(Eventually([&] { return program_->Stdout().find(line) != std::string::npos; }, 10s))
        << program_->Stdout();
  }

  void Release() override {
    if (!program_) return;
    WriteFile(stop_, "");
    EXPECT_EQ(program_->Wait(60s), 0) << program_->Stderr();
    program_.reset();
  }

  // Wine's text for ERROR_SHARING_VIOLATION (Windows itself words it differently).
  std::string SystemText() const override { return "Sharing violation."; }

 private:
  const AgentRunner& agent_;
  std::string dir_;
  std::string stop_;
  int count_ = 0;
  std::unique_ptr<Process> program_;
};

class GameWaitTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Build::kNative) {
      if (std::string why = ImmutableHolder::Unsupported(dir_.path()); !why.empty()) GTEST_SKIP() << why;
      holder_ = std::make_unique<ImmutableHolder>(dir_.path());
    } else {
      const std::string tools = CRV_WINDOWS_TOOLS;
      if (tools.empty()) GTEST_SKIP() << "no Windows test programs configured (CRV_WINDOWS_TOOLS)";
      for (const char* exe : {"/DCS.exe", "/holder.exe"}) {
        ASSERT_TRUE(Exists(tools + exe)) << tools + exe << " is not built";
      }
      holder_ = std::make_unique<WineHolder>(agent_, dir_.path());
    }
    // One DCS folder: what waits there is all the agent has to do.
    fs::remove_all(dir_ / "Saved Games/DCS.openbeta");
  }
  void TearDown() override {
    // The game ends and the file is let go before the agent quits and the folders go.
    holder_.reset();
    InstallTest::TearDown();
  }

  // The livery's record in GET /api/pools; null when it is not there.
  json PoolLivery(std::int64_t livery_id) {
    for (const json& pool : Page("GET", "/api/pools").Json()) {
      for (const json& l : pool.value("liveries", json::array())) {
        if (l.value("id", std::int64_t{0}) == livery_id) return l;
      }
    }
    return nullptr;
  }
  // The status's "failed" list with one livery of the pool in it.
  json FailedList(const std::string& aircraft, const std::string& name, const std::string& reason,
                  bool waiting) const {
    return json::array({{{"pool_id", pool_},
                         {"aircraft", aircraft},
                         {"name", name},
                         {"reason", reason},
                         {"waiting", waiting}}});
  }
  // How often the service has sent each blob, by path.
  std::map<std::string, int> BlobsSent() {
    std::map<std::string, int> out;
    for (const json& r : service_.Admin("GET", "/admin/requests?path_prefix=/api/v1/agent/blobs/")) {
      ++out[r.value("path", "")];
    }
    return out;
  }
  // The trash's files by their path below the date folder.
  Files Trash() {
    Files out;
    for (const auto& [path, text] : Tree(dir_ / "agent/trash")) out[path.substr(path.find('/') + 1)] = text;
    return out;
  }
  // Waits for the latest state report to give `livery_id` as `state` at version `installed`
  // (0: none, as a pending livery is reported).
  void ExpectReported(std::int64_t livery_id, const std::string& state, std::int64_t installed) {
    std::tuple<std::int64_t, std::string, std::int64_t> seen;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& item : Report()) {
        if (std::get<0>(item) == livery_id) seen = item;
      }
      return seen == std::tuple{livery_id, state, installed};
    }, 30s)) << "reported: " << std::get<1>(seen) << " at " << std::get<2>(seen)
             << "; all reports: " << service_.Admin("GET", "/admin/reports").dump();
  }

  std::unique_ptr<Holder> holder_;
};

TEST_P(GameWaitTest, HeldByTheGameWaitsAndGoesInWhenItEndsHeldOtherwiseFails) {
  const std::string aircraft = "F-16C_50";
  const Files v1 = {{"description.lua", "blue = 1\n"},
                    {"textures/keep.dds", Text(60'000, 21)},
                    {"textures/change.dds", Text(40'000, 22)}};
  const json p1 = Publish(aircraft, "Blue", v1);
  const std::int64_t livery_id = p1["livery_id"];
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Link());
  const std::string folder = Livery("DCS", aircraft, "Blue");
  const std::string held = folder + "/textures/change.dds";
  const std::string staging = dir_ / ("agent/staging/" + aircraft + "/Blue");
  ASSERT_EQ(Content(folder), v1);
  const std::string marker1 = ReadFile(folder + "/.crv.json");
  ASSERT_EQ(Trash(), Files{});

  // The game runs and holds the texture that the new version changes.
  Files v2 = v1;
  v2["description.lua"] = "blue = 2\n";
  v2["textures/change.dds"] = Text(40'000, 23);
  ASSERT_NO_FATAL_FAILURE(holder_->Hold(held, true));
  ASSERT_TRUE(Eventually([&] { return Status().value("game_running", false); }, 30s)) << Status().dump();
  const json p2 = Publish(aircraft, "Blue", v2);
  const std::map<std::string, int> sent_v1 = BlobsSent();
  Sync();

  const std::string waiting = "DCS is running and holds textures/change.dds";
  json livery;
  ASSERT_TRUE(Eventually([&] {
    livery = PoolLivery(livery_id);
    return livery.is_object() && livery.value("state", "") == "waiting";
  }, 60s)) << livery.dump();
  EXPECT_EQ(livery["reason"], waiting);
  json s = Status();
  EXPECT_EQ(s["failed"], FailedList(aircraft, "Blue", waiting, true));
  EXPECT_EQ(s["game_running"], true);
  EXPECT_EQ(s["slowed_kbps"], 2048);
  EXPECT_EQ(s["full_speed"], false);
  ExpectReported(livery_id, "pending", 0);
  // Nothing in the folder was touched; the new contents wait verified in staging, each sent
  // once.
  EXPECT_EQ(Content(folder), v1);
  EXPECT_EQ(ReadFile(folder + "/.crv.json"), marker1);
  EXPECT_EQ(Trash(), Files{});
  std::set<std::string> staged;  // contents kept in staging, each under its hash
  std::map<std::string, int> expected_blobs;
  for (const auto& [hash, text] : Tree(staging)) {
    staged.insert(text);
    expected_blobs["/api/v1/agent/blobs/" + hash] = 1;
  }
  EXPECT_EQ(staged, (std::set<std::string>{v2.at("description.lua"), v2.at("textures/change.dds")}));
  EXPECT_EQ(expected_blobs.size(), 2u);
  const std::map<std::string, int> sent_v2 = BlobsSent();
  std::map<std::string, int> new_blobs;
  for (const auto& [path, n] : sent_v2) {
    if (!sent_v1.contains(path)) new_blobs[path] = n;
  }
  EXPECT_EQ(new_blobs, expected_blobs);

  // The game ends and lets go: the agent installs on its own, from staging.
  holder_->Release();
  ASSERT_TRUE(Eventually([&] {
    livery = PoolLivery(livery_id);
    return livery.is_object() && livery.value("state", "") == "installed";
  }, 60s)) << livery.dump() << "\nlog: " << AgentFile("agent.log");
  EXPECT_FALSE(livery.contains("reason")) << livery.dump();
  EXPECT_NE(AgentFile("agent.log").find("DCS closed; installing what waited for it"), std::string::npos)
      << AgentFile("agent.log");
  EXPECT_EQ(Content(folder), v2);
  EXPECT_EQ(json::parse(ReadFile(folder + "/.crv.json"), nullptr, false).value("version_id", std::int64_t{0}),
            p2["version_id"].get<std::int64_t>());
  EXPECT_EQ(Trash(), (Files{{"DCS/F-16C_50/Blue/description.lua", v1.at("description.lua")},
                            {"DCS/F-16C_50/Blue/textures/change.dds", v1.at("textures/change.dds")}}));
  EXPECT_EQ(BlobsSent(), sent_v2);
  EXPECT_FALSE(Exists(staging));
  s = Status();
  EXPECT_EQ(s["failed"], json::array());
  EXPECT_EQ(s["game_running"], false);
  EXPECT_EQ(s["slowed_kbps"], nullptr);
  ExpectReported(livery_id, "installed", p2["version_id"]);

  // Held by a program that is not the game: retried a few times, then an ordinary failure.
  const std::string marker2 = ReadFile(folder + "/.crv.json");
  const Files trash2 = Trash();
  Files v3 = v2;
  v3["textures/change.dds"] = Text(40'000, 24);
  ASSERT_NO_FATAL_FAILURE(holder_->Hold(held, false));
  Publish(aircraft, "Blue", v3);
  Sync();
  const std::string failed = "textures/change.dds is in use (is DCS running?): check " +
                             agent_.AgentPath(held) + ": " + holder_->SystemText();
  ASSERT_TRUE(Eventually([&] {
    livery = PoolLivery(livery_id);
    return livery.is_object() && livery.contains("reason");
  }, 60s)) << livery.dump();
  EXPECT_EQ(livery["state"], "updating");
  EXPECT_EQ(livery["reason"], failed);
  s = Status();
  EXPECT_EQ(s["failed"], FailedList(aircraft, "Blue", failed, false));
  EXPECT_EQ(s["game_running"], false);
  EXPECT_EQ(s["slowed_kbps"], nullptr);
  ExpectReported(livery_id, "pending", 0);
  EXPECT_EQ(Content(folder), v2);
  EXPECT_EQ(ReadFile(folder + "/.crv.json"), marker2);
  EXPECT_EQ(Trash(), trash2);
}

INSTANTIATE_TEST_SUITE_P(Builds, GameWaitTest, ::testing::Values(Build::kNative, Build::kWindows),
                         [](const ::testing::TestParamInfo<Build>& p) { return BuildName(p.param); });

}  // namespace
}  // namespace crv::e2e
