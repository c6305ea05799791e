// Liveries arriving in the DCS folders: the real agent against the development service, with
// the squad mate's liveries published through the service's admin interface.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>

#include "install_test.h"

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

TEST_P(InstallTest, LiveriesArriveUpdateAdoptConflictAndAreForgotten) {
  const Files blue1 = {{"description.lua", "livery = {}\n"},
                       {"textures/keep.dds", Text(200'000, 1)},
                       {"textures/change.dds", Text(100'000, 2)},
                       {"textures/gone.dds", Text(1000, 3)}};
  const Files grey = {{"description.lua", "grey = {}\n"}, {"grey.dds", Text(5000, 4)}};
  const Files mine = {{"description.lua", "mine = {}\n"}, {"mine.dds", Text(5000, 5)}};
  json b1 = Publish("F-16C_50", "Blue", blue1);
  json g = Publish("A-10CII", "Grey", grey);
  json m = Publish("FA-18C_hornet", "Mine", mine);
  // The user already has an identical Grey in both folders, and a Mine of their own.
  for (const char* variant : {"DCS", "DCS.openbeta"}) {
    for (const auto& [path, text] : grey) WriteFile(Livery(variant, "A-10CII", "Grey") + "/" + path, text);
  }
  fs::create_directories(Livery("DCS", "FA-18C_hornet", "Mine"));
  WriteFile(Livery("DCS", "FA-18C_hornet", "Mine") + "/description.lua", "my own work\n");

  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Link());
  json s = Status();
  EXPECT_EQ(s["last_error"], "");
  EXPECT_EQ(Report(), (std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>{
                          {b1["livery_id"], "installed", b1["version_id"]},
                          {g["livery_id"], "installed", g["version_id"]},
                          {m["livery_id"], "conflict", 0}}));
  for (const char* variant : {"DCS", "DCS.openbeta"}) {
    SCOPED_TRACE(variant);
    EXPECT_EQ(Content(Livery(variant, "F-16C_50", "Blue")), blue1);
    EXPECT_EQ(Content(Livery(variant, "A-10CII", "Grey")), grey);
    EXPECT_TRUE(Exists(Livery(variant, "F-16C_50", "Blue") + "/.crv.json"));
    EXPECT_TRUE(Exists(Livery(variant, "A-10CII", "Grey") + "/.crv.json"));
  }
  // Blue's four contents were fetched once for both folders; the adopted Grey fetched nothing,
  // and the conflict of Mine stopped it before any folder was touched.
  EXPECT_EQ(BlobRequests(), 4);
  EXPECT_EQ(Content(Livery("DCS", "FA-18C_hornet", "Mine")), (Files{{"description.lua", "my own work\n"}}));
  EXPECT_FALSE(Exists(Livery("DCS", "FA-18C_hornet", "Mine") + "/.crv.json"));
  json local = Page("GET", "/api/local").Json();
  ASSERT_EQ(local["conflicts"].size(), 1u) << local.dump();
  EXPECT_EQ(local["conflicts"][0]["reason"],
            "your DCS folder already has a livery with this name that differs from the pool's copy. "
            "Rename or delete that folder and the pool version will be installed there");

  // A new version: only the new contents are fetched; replaced, removed and stray files go to
  // the dated trash.
  WriteFile(Livery("DCS", "F-16C_50", "Blue") + "/notes.txt", "the user's notes");
  Files blue2 = blue1;
  blue2["textures/change.dds"] = Text(100'000, 6);
  blue2.erase("textures/gone.dds");
  blue2["textures/new.dds"] = Text(3000, 7);
  json b2 = Publish("F-16C_50", "Blue", blue2);
  const int fetched_before = BlobRequests();
  s = Sync();
  EXPECT_EQ(s["last_error"], "");
  EXPECT_EQ(BlobRequests(), fetched_before + 2);
  for (const char* variant : {"DCS", "DCS.openbeta"}) EXPECT_EQ(Content(Livery(variant, "F-16C_50", "Blue")), blue2);
  Files trash = Tree(dir_ / "agent/trash");
  std::map<std::string, std::string> by_tail;  // the path below the date folder -> content
  for (const auto& [path, text] : trash) by_tail[path.substr(path.find('/') + 1)] = text;
  EXPECT_EQ(by_tail, (std::map<std::string, std::string>{
                         {"DCS/F-16C_50/Blue/notes.txt", "the user's notes"},
                         {"DCS/F-16C_50/Blue/textures/change.dds", blue1.at("textures/change.dds")},
                         {"DCS/F-16C_50/Blue/textures/gone.dds", blue1.at("textures/gone.dds")},
                         {"DCS.openbeta/F-16C_50/Blue/textures/change.dds", blue1.at("textures/change.dds")},
                         {"DCS.openbeta/F-16C_50/Blue/textures/gone.dds", blue1.at("textures/gone.dds")}}));
  EXPECT_EQ(std::get<2>(Report()[0]), b2["version_id"]);

  // A blob served corrupt fails verification; nothing is half-installed; the next cycle
  // fetches it again and finishes.
  json red = Publish("F-16C_50", "Red", {{"description.lua", "red = {}\n"}, {"red.dds", Text(4000, 8)}});
  service_.Admin("POST", "/admin/faults", {{"kind", "corrupt"}, {"path_prefix", "/api/v1/agent/blobs/"}, {"count", -1}});
  s = Sync();
  EXPECT_EQ(s["last_error"], "");  // one livery's failure is not the cycle's
  EXPECT_EQ(Report()[3], std::make_tuple(red["livery_id"].get<std::int64_t>(), std::string("pending"), std::int64_t{0}));
  EXPECT_FALSE(Exists(Livery("DCS", "F-16C_50", "Red")));
  EXPECT_FALSE(Exists(Livery("DCS.openbeta", "F-16C_50", "Red")));
  service_.Admin("DELETE", "/admin/faults");
  s = Sync();
  EXPECT_EQ(Content(Livery("DCS", "F-16C_50", "Red")), (Files{{"description.lua", "red = {}\n"}, {"red.dds", Text(4000, 8)}}));

  // Withdrawn: forgotten, its files stay, its marker goes.
  service_.Admin("POST", "/admin/liveries/" + std::to_string(b1["livery_id"].get<std::int64_t>()) + "/status", {{"status", "withdrawn"}});
  s = Sync();
  for (const char* variant : {"DCS", "DCS.openbeta"}) {
    EXPECT_EQ(Content(Livery(variant, "F-16C_50", "Blue")), blue2);
    EXPECT_FALSE(Exists(Livery(variant, "F-16C_50", "Blue") + "/.crv.json"));
  }
  EXPECT_FALSE(Exists(dir_ / "agent/staging/F-16C_50"));
}

// Where a kill lands in the install of one livery folder.
enum class Step {
  kFetching,     // blobs arriving in staging, the folder untouched
  kClaimed,      // the provisional marker written, nothing placed yet
  kFirstPlaced,  // the first file of the version placed
  kFinished,     // the final marker written, before the managed record and the report
};

std::string StepName(Step s) {
  switch (s) {
    case Step::kFetching:
      return "fetching";
    case Step::kClaimed:
      return "claimed";
    case Step::kFirstPlaced:
      return "first-placed";
    case Step::kFinished:
      return "finished";
  }
  return "?";
}

// The version id in a folder's marker; -1 without one.
std::int64_t MarkerVersion(const std::string& folder) {
  const json m = json::parse(ReadFile(folder + "/.crv.json"), nullptr, false);
  return m.is_object() ? m.value("version_id", std::int64_t{-1}) : -1;
}

// Kills the agent at each step of an install, and of an update with the user's own changes in
// the folder, of a multi-file version; after a restart one cycle must leave exactly the
// version in the folder, every earlier file in place or in the trash, and no staging behind.
// The kills land where they must on any machine: the downloads are slowed down to a crawl and
// the kill follows the staging folder's appearance; for the later steps a preloaded helper
// stops the agent right after the rename of that step, and the test checks on disk that the
// step is done before it kills.
TEST_P(InstallTest, KilledAtEachStepLosesNothing) {
  if (GetParam() == Build::kWindows) {
    GTEST_SKIP() << "the same install code as the native build; the step is held by a helper "
                    "preloaded into the native program";
  }
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Link());
  Page("POST", "/api/quit");
  ASSERT_TRUE(agent_process_->Wait(30s));

  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The helper comes before the sanitizer's runtime in the list of libraries.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  int round = 0;
  for (Step step : {Step::kFetching, Step::kClaimed, Step::kFirstPlaced, Step::kFinished}) {
    const std::string name = "Crash-" + StepName(step);
    // The last DCS folder of the cycle, where the contents are moved in from staging (the
    // folders before it get copies, so that staging serves them all).
    const std::string folder = Livery("DCS.openbeta", "F-16C_50", name);
    const std::string staging = dir_ / ("agent/staging/F-16C_50/" + name);
    std::int64_t previous_id = 0;
    for (const bool update : {false, true}) {
      ++round;
      SCOPED_TRACE(name + (update ? " update" : " install"));
      // Twelve files; an update keeps every even one, changes the odd ones, drops the first
      // and adds one.
      Files version = {{"description.lua", name + " " + std::to_string(round) + "\n"}};
      for (int f = update ? 1 : 0; f < (update ? 13 : 12); ++f) {
        const int seed = 1000 * (update && f % 2 == 0 ? round - 1 : round) + f;
        version["textures/t" + std::to_string(f) + ".dds"] = Text(20'000 + 997 * f, seed);
      }
      if (update) {
        // The user's own notes, and a change to a file the version keeps.
        WriteFile(folder + "/notes.txt", "the user's notes on " + name);
        WriteFile(folder + "/textures/t2.dds", "the user's own t2");
      }
      const Files before = Content(folder);
      const json published = Publish("F-16C_50", name, version);
      const std::int64_t version_id = published["version_id"];

      auto env = Env();
      if (step == Step::kFetching) {
        service_.Admin("POST", "/admin/faults",
                       {{"kind", "throttle"},
                        {"path_prefix", "/api/v1/agent/blobs/"},
                        {"bytes_per_second", 16 * 1024},
                        {"count", -1}});
      } else {
        env["LD_PRELOAD"] = CRV_E2E_HOLD_LIB;
        env["ASAN_OPTIONS"] = asan;
        // The first rename into the folder writes the provisional marker, the next ones place
        // the files (every content differs, so each is renamed from staging); the marker's
        // second rename is the final one.
        env["CRV_E2E_HOLD_PREFIX"] = folder + (step == Step::kFirstPlaced ? "/" : "/.crv.json");
        env["CRV_E2E_HOLD_AFTER"] = step == Step::kClaimed ? "1" : "2";
      }
      // The linked agent starts a cycle by itself soon after its start.
      {
        Process killed = agent_.Start({"-console"}, env);
        ASSERT_TRUE(Eventually(
            [&] { return step == Step::kFetching ? Exists(staging) : killed.Stopped(); }, 120s))
            << "the agent did not reach the step; stderr: " << killed.Stderr()
            << "\nlog: " << AgentFile("agent.log");
        killed.Signal(SIGKILL);
        ASSERT_TRUE(killed.Wait(10s));
      }
      service_.Admin("DELETE", "/admin/faults");

      // The kill landed in its step.
      const Files now = Content(folder);
      switch (step) {
        case Step::kFetching:
          EXPECT_TRUE(Exists(staging));
          EXPECT_EQ(now, before);
          if (update) {
            EXPECT_EQ(MarkerVersion(folder), previous_id);
          } else {
            EXPECT_FALSE(Exists(folder));
          }
          break;
        case Step::kClaimed:
          EXPECT_EQ(MarkerVersion(folder), 0);
          EXPECT_EQ(now, before);
          break;
        case Step::kFirstPlaced: {
          EXPECT_EQ(MarkerVersion(folder), 0);
          std::vector<std::string> changed;
          for (const auto& [path, text] : now) {
            auto was = before.find(path);
            if (was == before.end() || was->second != text) changed.push_back(path);
          }
          ASSERT_EQ(changed.size(), 1u) << "exactly one file placed";
          EXPECT_EQ(now.at(changed[0]), version.at(changed[0]));
          break;
        }
        case Step::kFinished:
          EXPECT_EQ(MarkerVersion(folder), version_id);
          EXPECT_EQ(now, version);
          EXPECT_FALSE(Exists(staging));
          break;
      }

      // The next cycle after a restart finishes what was cut short.
      ASSERT_NO_FATAL_FAILURE(StartAgent());
      const json s = Sync();
      ASSERT_EQ(s["last_error"], "");
      for (const char* variant : {"DCS", "DCS.openbeta"}) {
        EXPECT_EQ(Content(Livery(variant, "F-16C_50", name)), version) << variant;
        EXPECT_EQ(MarkerVersion(Livery(variant, "F-16C_50", name)), version_id) << variant;
      }
      // Every file that was there before (the user's too) is in place or in the trash.
      std::multiset<std::string> kept;
      for (const auto& [p, text] : Tree(dir_ / "agent/trash")) kept.insert(text);
      for (const auto& [p, text] : Content(folder)) kept.insert(text);
      for (const auto& [p, text] : before) EXPECT_TRUE(kept.contains(text)) << p << " was lost";
      EXPECT_FALSE(Exists(staging));
      // The report agrees with the marker: installed at exactly that version.
      bool reported = false;
      for (const auto& [livery, state, installed] : Report()) {
        if (livery != published["livery_id"].get<std::int64_t>()) continue;
        reported = true;
        EXPECT_EQ(state, "installed");
        EXPECT_EQ(installed, version_id);
      }
      EXPECT_TRUE(reported);
      Page("POST", "/api/quit");
      ASSERT_TRUE(agent_process_->Wait(30s));
      previous_id = version_id;
    }
  }
  EXPECT_EQ(round, 8);
}

INSTANTIATE_TEST_SUITE_P(Builds, InstallTest, ::testing::Values(Build::kNative, Build::kWindows),
                         [](const ::testing::TestParamInfo<Build>& p) { return BuildName(p.param); });

}  // namespace
}  // namespace crv::e2e
