// Linking and sync cycles, driven only through the agent's local HTTP API as the page drives
// it, against the development service.

#include <gtest/gtest.h>

#include <regex>

#include "agent_test.h"
#include "devservice.h"
#include "http.h"

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LinkSyncTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(service_.url().empty()) << "the development service did not start: " << service_.Log();
    // One account with two pools, so that every pool's report can be seen.
    ASSERT_FALSE(service_.Admin("POST", "/admin/accounts", {{"name", "alice"}}).is_null());
    for (const char* pool : {"Squad A", "Squad B"}) {
      json p = service_.Admin("POST", "/admin/pools", {{"name", pool}});
      ASSERT_FALSE(p.is_null());
      pools_.push_back(p["id"].get<std::int64_t>());
      ASSERT_FALSE(service_.Admin("POST", "/admin/pools/" + std::to_string(pools_.back()) + "/members",
                                  {{"user_name", "alice"}})
                       .is_null());
    }
    WriteConfig(service_.url());
    StartAgent();
  }

  // Requests the service logged under `prefix` with `status` (0: any).
  int Requests(const std::string& prefix, int status = 0) {
    json r = service_.Admin("GET", "/admin/requests?path_prefix=" + prefix);
    int n = 0;
    for (const auto& e : r.is_array() ? r : r.value("requests", json::array())) {
      if (status == 0 || e.value("status", 0) == status) ++n;
    }
    return n;
  }
  int Reports() {
    json r = service_.Admin("GET", "/admin/reports");
    return static_cast<int>(r.value("state_history", json::array()).size());
  }
  bool CycleDone(int cycles_before) {
    json s = Status();
    return !s.value("running", true) && Requests("/api/v1/agent/hello") > cycles_before;
  }
  std::string Config() { return ReadFile(dir_ / "agent/config.json"); }

  DevService service_;
  std::vector<std::int64_t> pools_;
};

TEST_P(LinkSyncTest, LinkCycleNotModifiedMergedRequestsRestartExpiryAndQuit) {
  // Without a device token no cycle runs and nothing reaches the service, not even when one
  // is asked for. The cycle the link starts below runs on the same engine after this request,
  // so once it is done the service's log shows whether anything went out before the link.
  ASSERT_EQ(Page("POST", "/api/sync").status, 200);
  EXPECT_EQ(Requests("/api/v1/agent/"), 0);
  EXPECT_FALSE(Status()["linked"]);

  // Link: the page asks for a code, the user types it on the service.
  const HttpAnswer started = Page("POST", "/api/link/start");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string code = started.Json()["code"];
  EXPECT_EQ(started.Json()["url"], service_.url() + "/link");
  EXPECT_EQ(Page("POST", "/api/link/start").Json()["code"], code) << "the living code is handed out again";
  EXPECT_EQ(Requests("/api/v1/agent/link/start"), 1);
  ASSERT_FALSE(service_.Admin("POST", "/admin/links/approve", {{"code", code}, {"user_name", "alice"}}).is_null());
  ASSERT_TRUE(Eventually([&] { return Page("POST", "/api/link/status").Json().value("linked", false); }, 15s));

  // The token is stored sealed, never in clear.
  const std::string config = Config();
  std::smatch sealed;
  ASSERT_TRUE(std::regex_search(config, sealed, std::regex("\"device_token_protected\": \"([^\"]+)\"")))
      << config;
  EXPECT_EQ(config.find("\"device_token\""), std::string::npos);

  // The completed link triggers a cycle: hello, sync, one report per pool.
  ASSERT_TRUE(Eventually([&] { return CycleDone(0) && Reports() >= 2; }, 30s)) << Status().dump();
  const json sent = service_.Admin("GET", "/admin/requests?path_prefix=/api/v1/agent/");
  ASSERT_TRUE(sent.is_array() && !sent.empty()) << sent.dump();
  EXPECT_EQ(sent[0]["path"], "/api/v1/agent/link/start") << "nothing went out before the link";
  EXPECT_EQ(Requests("/api/v1/agent/hello"), 1) << "one cycle, the link's";
  for (const json& r : sent) {
    if (r["path"] == "/api/v1/agent/hello") {
      EXPECT_TRUE(r["authorization"]) << r.dump();
    }
  }
  json status = Status();
  EXPECT_TRUE(status["linked"]);
  EXPECT_EQ(status["user_name"], "alice");
  EXPECT_EQ(status["pools"], 2);
  EXPECT_EQ(status["last_error"], "");
  EXPECT_EQ(Page("GET", "/api/pools").Json().size(), 2u);
  json reports = service_.Admin("GET", "/admin/reports");
  EXPECT_EQ(reports["devices"][0]["agent_version"], "0.1.11") << reports.dump();

  // A second cycle is answered 304 and still reports every pool.
  const int reports_before = Reports();
  ASSERT_EQ(Page("POST", "/api/sync").status, 200);
  ASSERT_TRUE(Eventually([&] { return CycleDone(1) && Reports() >= reports_before + 2; }, 30s));
  EXPECT_EQ(Requests("/api/v1/agent/sync", 304), 1);

  // Three presses of Sync now during a slow cycle make exactly one further cycle.
  service_.Admin("POST", "/admin/faults", {{"kind", "delay"}, {"path_prefix", "/api/v1/agent/hello"}, {"delay_ms", 2000}});
  ASSERT_EQ(Page("POST", "/api/sync").status, 200);
  ASSERT_TRUE(Eventually([&] { return Status().value("running", false); }, 10s));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Page("POST", "/api/sync").status, 200);
  ASSERT_TRUE(Eventually([&] { return CycleDone(3); }, 30s));
  // One press more, after that cycle: the engine runs its cycle only after any other it still
  // owed, so once it is done the count shows whether the three presses made more than one.
  ASSERT_EQ(Page("POST", "/api/sync").status, 200);
  ASSERT_TRUE(Eventually([&] { return CycleDone(4); }, 30s));
  EXPECT_EQ(Requests("/api/v1/agent/hello"), 5)
      << "one cycle for the three presses, one for the fourth";

  // A restarted agent unseals its token; its first cycle is answered 304 for the tag in the
  // state file and, holding no answer yet, fetches the pools once more without a tag.
  const int not_modified = Requests("/api/v1/agent/sync", 304);
  const int full = Requests("/api/v1/agent/sync", 200);
  Page("POST", "/api/quit");
  ASSERT_TRUE(agent_process_->Wait(10s));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Eventually([&] { return CycleDone(5); }, 30s));
  json after = Status();
  EXPECT_TRUE(after["linked"]);
  EXPECT_EQ(after["pools"], 2) << "never an empty pool list";
  EXPECT_EQ(Requests("/api/v1/agent/sync", 304), not_modified + 1);
  EXPECT_EQ(Requests("/api/v1/agent/sync", 200), full + 1);
  EXPECT_EQ(Page("GET", "/api/pools").Json().size(), 2u);

  // The service forgets the device: hello answers 401 and the token is dropped.
  service_.Admin("POST", "/admin/faults", {{"kind", "status"}, {"path_prefix", "/api/v1/agent/hello"}, {"status", 401}, {"detail", "unknown device"}});
  ASSERT_EQ(Page("POST", "/api/sync").status, 200);
  ASSERT_TRUE(Eventually([&] { return !Status().value("linked", true); }, 30s));
  EXPECT_NE(Status()["last_error"].get<std::string>().find("401"), std::string::npos);
  EXPECT_FALSE(Page("POST", "/api/link/status").Json()["linked"]);
  EXPECT_EQ(Config().find("device_token_protected"), std::string::npos);

  // Quit ends the process in order, even when the answer does not get out first.
  const int quit = Page("POST", "/api/quit").status;
  EXPECT_TRUE(quit == 200 || quit == 0) << quit;
  const auto exited = agent_process_->Wait(10s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(*exited, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, LinkSyncTest, ::testing::Values(Build::kNative, Build::kWindows),
                         [](const ::testing::TestParamInfo<Build>& p) { return BuildName(p.param); });

}  // namespace
}  // namespace crv::e2e
