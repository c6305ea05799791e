// Publishing a local livery as a user does it: share it on the control page, then watch the
// development service receive it, a second member see it, and the agent resume across
// failures, a kill and restarts.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "agent_test.h"
#include "devservice.h"
#include "http.h"

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kAircraft[] = "A-10CII";
// The agent cuts chunks at this size.
constexpr std::size_t kChunk = 52'428'800;

// Bytes that differ from position to position (and from seed to seed): a pseudo-random block
// of 64 KiB repeated, each copy marked with its number, so no two chunks are alike.
std::string Pattern(std::size_t n, unsigned seed) {
  constexpr std::size_t kBlock = 65536;
  std::string block(kBlock, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : block) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::string s;
  s.reserve(n + kBlock);
  for (std::size_t i = 0; s.size() < n; ++i) {
    const std::string mark = std::to_string(i) + ":";
    s.append(mark).append(block, mark.size(), std::string::npos);
  }
  s.resize(n);
  return s;
}

class PublishTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(service_.url().empty())
        << "the development service did not start: " << service_.Log();
    // The user alice and her squad mate bob.
    for (const char* name : {"alice", "bob"}) {
      ASSERT_FALSE(service_.Admin("POST", "/admin/accounts", {{"name", name}}).is_null());
    }
    json pool = service_.Admin("POST", "/admin/pools", {{"name", "Squad"}});
    ASSERT_FALSE(pool.is_null());
    pool_ = pool["id"].get<std::int64_t>();
    for (const char* name : {"alice", "bob"}) {
      ASSERT_FALSE(service_
                       .Admin("POST", "/admin/pools/" + std::to_string(pool_) + "/members",
                              {{"user_name", name}})
                       .is_null());
    }
    WriteConfig(service_.url());
    std::filesystem::create_directories(dir_ / "Saved Games/DCS/Liveries");
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_NO_FATAL_FAILURE(Link());
  }

  // Links the agent to alice the way the page does, and waits for the first cycle.
  void Link() {
    const HttpAnswer started = Page("POST", "/api/link/start");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_FALSE(service_
                     .Admin("POST", "/admin/links/approve",
                            {{"code", started.Json()["code"]}, {"user_name", "alice"}})
                     .is_null());
    ASSERT_TRUE(Eventually([&] { return Hellos() > 0 && !Status().value("running", true); }, 60s))
        << Status().dump();
  }

  // The share of `name` as "/api/local" lists it, or null.
  json Shared(const std::string& name) {
    json local = Page("GET", "/api/local").Json();
    if (!local.is_object()) return nullptr;
    for (const json& s : local["shares"]) {
      if (s["name"] == name) return s;
    }
    return nullptr;
  }
  HttpAnswer ShareAction(const std::string& action, const std::string& name) {
    return Page("POST", "/api/share",
                {{"action", action},
                 {"pool_id", pool_},
                 {"aircraft", kAircraft},
                 {"name", name},
                 {"path", agent_.AgentPath(Folder(name))}});
  }
  int Hellos() {
    json r = service_.Admin("GET", "/admin/requests?path_prefix=/api/v1/agent/hello");
    return r.is_array() ? static_cast<int>(r.size()) : 0;
  }
  // Asks for a cycle and waits until it has run.
  void Cycle() {
    const int before = Hellos();
    ASSERT_EQ(Page("POST", "/api/sync").status, 200);
    ASSERT_TRUE(
        Eventually([&] { return Hellos() > before && !Status().value("running", true); }, 60s))
        << Status().dump();
  }

  std::string Folder(const std::string& name) const {
    return dir_ / ("Saved Games/DCS/Liveries/" + std::string(kAircraft) + "/" + name);
  }

  // The upload calls since the last look, one line each: "open <status>", "status <status>",
  // "chunk <index>/<X-Chunk-Total> <bytes> <status>", "complete <status>", "commit <status>",
  // "abort <status>". Checks the content type each kind of call must (not) carry.
  std::vector<std::string> Calls() {
    json log = service_.Admin("GET", "/admin/requests?path_prefix=/api/v1/agent/uploads");
    std::vector<std::string> out;
    for (const json& e : log.is_array() ? log : json::array()) {
      if (e["seq"].get<std::int64_t>() <= seen_) continue;
      seen_ = e["seq"].get<std::int64_t>();
      const std::string method = e["method"], path = e["path"];
      const std::string status = std::to_string(e["status"].get<int>());
      const json headers = e.value("headers", json::object());
      const std::string type = headers.value("Content-Type", "");
      if (method == "PUT") {
        EXPECT_EQ(type, "application/octet-stream");
        out.push_back("chunk " + path.substr(path.rfind('/') + 1) + "/" +
                      headers.value("X-Chunk-Total", "?") + " " +
                      headers.value("Content-Length", "?") + " " + status);
      } else if (path.ends_with("/complete")) {
        EXPECT_EQ(type, "application/json");
        out.push_back("complete " + status);
      } else if (path.ends_with("/commit")) {
        EXPECT_EQ(type, "") << "a commit has no body";
        EXPECT_EQ(headers.value("Content-Length", "0"), "0");
        out.push_back("commit " + status);
      } else if (method == "POST") {
        EXPECT_EQ(type, "application/json");
        out.push_back("open " + status);
      } else {
        out.push_back((method == "GET" ? "status " : method + " ") + status);
      }
    }
    return out;
  }

  // The livery `name` as bob's agent would see it, or null.
  json SeenByBob(const std::string& name) {
    json view = service_.Admin("GET", "/admin/view?user_name=bob");
    for (const json& p : view.value("pools", json::array())) {
      for (const json& l : p["liveries"]) {
        if (l["livery_name"] == name) return l;
      }
    }
    return nullptr;
  }
  // Whether the service holds exactly the folder's files for `livery`: every file of the
  // version fetched as a member's agent fetches it and compared byte for byte.
  bool SameAsFolder(const json& livery, const std::string& folder) {
    if (check_token_.empty()) {
      check_token_ = "e2e-check-device-token-0123456789abcdef";
      service_.Admin("POST", "/admin/devices", {{"user_name", "bob"}, {"token", check_token_}});
    }
    const std::vector<std::pair<std::string, std::string>> auth = {
        {"Authorization", "Bearer " + check_token_}};
    const json files =
        HttpDo("GET",
               service_.url() + "/api/v1/agent/versions/" +
                   std::to_string(livery["version_id"].get<std::int64_t>()) + "/files",
               auth)
            .Json()["files"];
    std::size_t on_disk = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      on_disk += e.is_regular_file();
    if (!files.is_array() || files.size() != on_disk) return false;
    for (const json& f : files) {
      const HttpAnswer blob = HttpDo(
          "GET", service_.url() + "/api/v1/agent/blobs/" + f["hash"].get<std::string>(), auth);
      if (blob.status != 200 || blob.body != ReadFile(folder + "/" + f["path"].get<std::string>()))
        return false;
    }
    return true;
  }

  DevService service_;
  std::int64_t pool_ = 0;
  std::int64_t seen_ = 0;
  std::string check_token_;
};

TEST_P(PublishTest, SharedLiveryIsPublishedUpdatedFinishedAfterFailuresAndStopped) {
  const std::string folder = Folder("My Hog");
  const std::string description = "livery = {}\nname = \"My Hog\"\n";
  const std::string skin = Pattern(300'000, 1);
  WriteFile(folder + "/description.lua", description);
  WriteFile(folder + "/skin.dds", skin);
  WriteFile(folder + "/empty.dds", "");

  // Ticking the livery on the page publishes it: one chunk per small blob, the empty one as
  // one empty chunk, then the commit.
  const HttpAnswer added = ShareAction("add", "My Hog");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.Json(), json({{"ok", true}}));
  ASSERT_TRUE(Eventually([&] { return Shared("My Hog").value("published", false); }, 60s))
      << Page("GET", "/api/local").body;
  EXPECT_EQ(Shared("My Hog")["error"], "");
  EXPECT_EQ(Shared("My Hog")["uploading"], false);
  const std::string desc_len = std::to_string(description.size());
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"open 200", "chunk 0/1 " + desc_len + " 200", "complete 200",
                                      "chunk 0/1 0 200", "complete 200", "chunk 0/1 300000 200",
                                      "complete 200", "commit 200"}));
  // The squad mate sees it, owned by the user, with exactly the folder's content.
  json seen = SeenByBob("My Hog");
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["owner_name"], "alice");
  EXPECT_EQ(seen["status"], "active");
  EXPECT_EQ(seen["version_no"], 1);
  EXPECT_TRUE(SameAsFolder(seen, folder));
  // The agent's pool view lists it as the user's own, installed.
  ASSERT_TRUE(Eventually(
      [&] {
        json pools = Page("GET", "/api/pools").Json();
        if (!pools.is_array() || pools.empty()) return false;
        for (const json& l : pools[0]["liveries"]) {
          if (l["name"] == "My Hog") return l["mine"] == true && l["state"] == "shared";
        }
        return false;
      },
      30s))
      << Page("GET", "/api/pools").body;
  // The agent tells the service the same: its own source folder holds the published version.
  ASSERT_TRUE(Eventually(
      [&] {
        const json reports = service_.Admin("GET", "/admin/reports");
        for (const json& r : reports.value("states", json::array())) {
          for (const json& item : r["items"]) {
            if (item["livery_id"] != seen["id"]) continue;
            return item["state"] == "installed" &&
                   item["installed_version_id"] == seen["version_id"];
          }
        }
        return false;
      },
      30s))
      << service_.Admin("GET", "/admin/reports").dump();

  // One file changes: only that blob goes up, in one new session. Its chunk is answered 500
  // twice and sent a third time.
  const std::string skin2 = Pattern(310'000, 2);
  WriteFile(folder + "/skin.dds", skin2);
  ASSERT_FALSE(service_
                   .Admin("POST", "/admin/faults",
                          {{"kind", "status"},
                           {"status", 500},
                           {"count", 2},
                           {"method", "PUT"},
                           {"path_prefix", "/api/v1/agent/uploads/"}})
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(Cycle());
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"open 200", "chunk 0/1 310000 500", "chunk 0/1 310000 500",
                                      "chunk 0/1 310000 200", "complete 200", "commit 200"}));
  EXPECT_EQ(Shared("My Hog")["error"], "");
  EXPECT_EQ(SeenByBob("My Hog")["version_no"], 2);

  // Back to the first skin, whose blob the service holds: the commit is the only call under
  // the session, and it is answered 500. The session stays open, the page shows the error,
  // and the next cycle finishes it.
  WriteFile(folder + "/skin.dds", skin);
  ASSERT_FALSE(service_
                   .Admin("POST", "/admin/faults",
                          {{"kind", "status"},
                           {"status", 500},
                           {"detail", "database busy"},
                           {"method", "POST"},
                           {"path_prefix", "/api/v1/agent/uploads/"}})
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(Cycle());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open 200", "commit 500"}));
  json share = Shared("My Hog");
  EXPECT_EQ(share["error"], "HTTP 500: database busy");
  EXPECT_EQ(share["uploading"], true);
  EXPECT_EQ(SeenByBob("My Hog")["version_no"], 2);
  ASSERT_NO_FATAL_FAILURE(Cycle());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"status 200", "commit 200"}));
  share = Shared("My Hog");
  EXPECT_EQ(share["error"], "");
  EXPECT_EQ(share["uploading"], false);
  seen = SeenByBob("My Hog");
  EXPECT_EQ(seen["version_no"], 3);
  EXPECT_TRUE(SameAsFolder(seen, folder));

  // A folder without description.lua shows the error and sends nothing.
  std::filesystem::remove(folder + "/description.lua");
  ASSERT_NO_FATAL_FAILURE(Cycle());
  EXPECT_EQ(Shared("My Hog")["error"], "no description.lua in " + agent_.AgentPath(folder));
  EXPECT_EQ(Calls(), std::vector<std::string>{});

  // Unticked: nothing more is sent, whatever the folder does.
  const HttpAnswer removed = ShareAction("remove", "My Hog");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(Shared("My Hog").is_null());
  WriteFile(folder + "/description.lua", description + "-- edited\n");
  ASSERT_NO_FATAL_FAILURE(Cycle());
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_EQ(SeenByBob("My Hog")["version_no"], 3);
  EXPECT_EQ(ReadFile(folder + "/skin.dds"), skin) << "the folder is only read";
}

// Unticking stops publishing and nothing more: the folder stays the user's, through cycles, an
// edit, and a state file lost with its shares.
TEST_P(PublishTest, AnUntickedLiveryStaysTheUsersOwn) {
  const std::string folder = Folder("Pilot Dawn");
  const std::string description = "livery = {}\nname = \"Pilot Dawn\"\n";
  WriteFile(folder + "/description.lua", description);
  WriteFile(folder + "/skin.dds", Pattern(20'000, 3));
  // The pool row of the livery, or null.
  auto row = [&] {
    const json pools = Page("GET", "/api/pools").Json();
    for (const json& l : pools.is_array() && !pools.empty() ? pools[0]["liveries"] : json::array())
      if (l["name"] == "Pilot Dawn") return l;
    return json();
  };
  ASSERT_EQ(ShareAction("add", "Pilot Dawn").status, 200);
  ASSERT_TRUE(Eventually([&] { return Shared("Pilot Dawn").value("published", false); }, 60s))
      << Page("GET", "/api/local").body;
  ASSERT_NO_FATAL_FAILURE(Cycle());
  EXPECT_EQ(row().value("state", ""), "shared") << row().dump();

  ASSERT_EQ(ShareAction("remove", "Pilot Dawn").status, 200);
  ASSERT_NO_FATAL_FAILURE(Cycle());
  ASSERT_NO_FATAL_FAILURE(Cycle());
  const std::string edited = description + "-- the user's edit\n";
  WriteFile(folder + "/description.lua", edited);
  ASSERT_NO_FATAL_FAILURE(Cycle());

  auto stays_the_users = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(std::filesystem::exists(folder + "/.crv.json")) << "no marker of the agent's";
    EXPECT_EQ(ReadFile(folder + "/description.lua"), edited);
    const std::filesystem::path trash = dir_ / "agent/trash";
    EXPECT_TRUE(!std::filesystem::exists(trash) || std::filesystem::is_empty(trash))
        << "nothing was replaced";
    // Its box on the page stays enabled: the agent lists it as the user's, not the pool's.
    const json local = Page("GET", "/api/local").Json();
    json listed;
    for (const json& l : local["liveries"])
      if (l["name"] == "Pilot Dawn") listed = l;
    EXPECT_EQ(listed.value("managed", true), false) << local.dump();
    EXPECT_EQ(local["conflicts"], json::array()) << local.dump();
    const json r = row();
    EXPECT_EQ(r.value("mine", false), true) << r.dump();
    EXPECT_EQ(r.value("state", ""), "not_shared") << r.dump();
    EXPECT_FALSE(r.contains("reason")) << r.dump();
  };
  stays_the_users("unticked");

  // The state file is damaged while the agent is away: its shares are gone with it.
  Page("POST", "/api/quit");
  ASSERT_TRUE(agent_process_->Wait(30s));
  WriteFile(dir_ / "agent/state.json", "{\"shares\": [{\"pool_id\": ");
  const int before = Hellos();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(
      Eventually([&] { return Hellos() > before && !Status().value("running", true); }, 60s));
  EXPECT_EQ(Status()["state_notice"],
            "Your sync state was damaged and set aside as state.json.corrupt; shares must be "
            "ticked again");
  ASSERT_NO_FATAL_FAILURE(Cycle());
  stays_the_users("after the state file was lost");
  EXPECT_EQ(SeenByBob("Pilot Dawn")["version_no"], 1) << "nothing more was published";
}

INSTANTIATE_TEST_SUITE_P(Builds, PublishTest, ::testing::Values(Build::kNative, Build::kWindows),
                         [](const ::testing::TestParamInfo<Build>& p) {
                           return BuildName(p.param);
                         });

// Native only: the chunks are of the real size, and one build shows the resume well enough.
class ResumeTest : public PublishTest {};

TEST_P(ResumeTest, KilledMidUploadResumesWithTheMissingChunksOnly) {
  // Three chunks: two full ones and the rest.
  const std::string folder = Folder("Big Hog");
  const std::size_t size = 2 * kChunk + 7'000'000;
  WriteFile(folder + "/description.lua", "livery = {}\n");
  WriteFile(folder + "/big.dds", Pattern(size, 3));

  // The service reads chunks slowly, so the agent can be caught in the middle of the second.
  ASSERT_FALSE(service_
                   .Admin("POST", "/admin/faults",
                          {{"kind", "throttle"},
                           {"bytes_per_second", 25 << 20},
                           {"count", -1},
                           {"method", "PUT"},
                           {"path_prefix", "/api/v1/agent/uploads/"}})
                   .is_null());
  ASSERT_EQ(ShareAction("add", "Big Hog").status, 200);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const json& u : service_.Admin("GET", "/admin/uploads")) {
          for (const auto& [hash, chunks] : u["chunks"].items()) {
            if (!chunks["received"].empty()) return true;
          }
        }
        return false;
      },
      120s));
  agent_process_->Signal(SIGKILL);
  ASSERT_TRUE(agent_process_->Wait(10s));
  json uploads = service_.Admin("GET", "/admin/uploads");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["state"], "open");

  // Started again: the next cycle asks what arrived and sends only the rest.
  ASSERT_FALSE(service_.Admin("DELETE", "/admin/faults").is_null());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Eventually([&] { return Shared("Big Hog").value("published", false); }, 120s))
      << Page("GET", "/api/local").body;
  // A chunk cut off by the kill may show as a failed call; every successful one is listed.
  std::vector<std::string> done;
  for (const std::string& c : Calls()) {
    if (c.ends_with(" 200")) done.push_back(c);
  }
  EXPECT_EQ(done, (std::vector<std::string>{"open 200", "chunk 0/3 52428800 200", "status 200",
                                            "chunk 1/3 52428800 200", "chunk 2/3 7000000 200",
                                            "complete 200", "chunk 0/1 12 200", "complete 200",
                                            "commit 200"}));
  const json seen = SeenByBob("Big Hog");
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["owner_name"], "alice");
  EXPECT_TRUE(SameAsFolder(seen, folder));
}

INSTANTIATE_TEST_SUITE_P(Native, ResumeTest, ::testing::Values(Build::kNative),
                         [](const ::testing::TestParamInfo<Build>& p) {
                           return BuildName(p.param);
                         });

}  // namespace
}  // namespace crv::e2e
