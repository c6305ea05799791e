// Hostile input as a user (or a broken service) would bring it: numbers out of range in the
// settings file, the state file and the service's answers, and a log file that cannot be
// written. Nothing of it ends the agent or costs a file.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent_test.h"
#include "devservice.h"
#include "http.h"

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kHuge(100'000, '9');

class HostileInputTest : public AgentTest {
 protected:
  // Starts the agent in console mode on a free port and waits for its page.
  std::unique_ptr<Process> StartAgent(const std::string& server_url = "http://127.0.0.1:9") {
    WriteConfig(server_url);
    AgentTest::StartAgent();
    return std::move(agent_process_);
  }
  void Quit(Process& p) {
    Page("POST", "/api/quit");
    const auto status = p.Wait(15s);
    ASSERT_TRUE(status) << "the agent did not stop";
    EXPECT_EQ(*status, 0);
  }
};

TEST_P(HostileInputTest, NumbersOutOfRangeInTheSettingsStopTheStartAndLeaveTheFile) {
  for (const std::string& content : {std::string("{\"ui_port\": 1e400}"), std::string("{\"poll_minutes\": -1e400}"),
                                    std::string("{\"extra_dcs_dirs\": [1e999999]}"),
                                    "{\"poll_minutes\": " + kHuge + "}"}) {
    SCOPED_TRACE(content.substr(0, 30));
    WriteFile(dir_ / "agent/config.json", content);
    Process p = agent_.Start({"-console"}, Env());
    const auto status = p.Wait(60s);
    ASSERT_TRUE(status) << "the agent did not end";
    EXPECT_EQ(*status, 1);
    const std::string err = p.Stderr();
    EXPECT_NE(err.find("crv-agent: "), std::string::npos) << err;
    EXPECT_NE(err.find("config.json: invalid JSON at byte "), std::string::npos) << err;
    EXPECT_NE(err.find("number overflow"), std::string::npos) << err;
    EXPECT_LT(err.size(), 1000u) << "the message does not quote the number whole";
    EXPECT_EQ(AgentFile("config.json"), content);
    EXPECT_FALSE(Exists(dir_ / "agent/agent.log")) << "the agent stopped before its log";
  }
}

TEST_P(HostileInputTest, DamagedStateFilesAreSetAsideOneByOneAndTheAgentStarts) {
  const std::string first = "{\"managed\": {\"k\": {\"pool_id\": 1e400}}}";
  const std::string second = "{\"conflicts\": [{\"pool_id\": " + kHuge + "}]}";
  for (const std::string& damaged : {first, second}) {
    WriteFile(dir_ / "agent/state.json", damaged);
    auto p = StartAgent();
    EXPECT_EQ(Page("GET", "/api/local").status, 200);
    ASSERT_NO_FATAL_FAILURE(Quit(*p));
  }
  EXPECT_EQ(AgentFile("state.json.corrupt"), first);
  EXPECT_EQ(AgentFile("state.json.corrupt.1"), second);
}

TEST_P(HostileInputTest, AnUnwritableLogIsToldOnceAndTheAgentRuns) {
  if (GetParam() == Build::kWindows) GTEST_SKIP() << "the same code; the native run shows it";
  // A folder in the log file's place cannot be opened for appending, even by root.
  std::filesystem::create_directories(dir_ / "agent/agent.log");
  auto p = StartAgent();
  ASSERT_EQ(Page("POST", "/api/sync").status, 200);
  const json log = Page("GET", "/api/log").Json();
  ASSERT_TRUE(log.is_array());
  EXPECT_FALSE(log.empty()) << "the lines are kept in memory";
  const std::string err = p->Stderr();
  const std::string notice = "crv-agent: The agent log ";
  ASSERT_NE(err.find(notice), std::string::npos) << err;
  EXPECT_EQ(err.find(notice, err.find(notice) + 1), std::string::npos) << "told once: " << err;
  EXPECT_NE(err.find("cannot be written"), std::string::npos) << err;
  ASSERT_NO_FATAL_FAILURE(Quit(*p));
}

TEST_P(HostileInputTest, ServiceAnswersWithNumbersOutOfRangeAreLoggedFailures) {
  if (GetParam() == Build::kWindows) GTEST_SKIP() << "the same code; the native run shows it";
  DevService service;
  ASSERT_FALSE(service.url().empty()) << service.Log();
  ASSERT_FALSE(service.Admin("POST", "/admin/accounts", {{"name", "alice"}}).is_null());
  auto p = StartAgent(service.url());
  const std::string code = Page("POST", "/api/link/start").Json().value("code", "");
  ASSERT_FALSE(code.empty());
  ASSERT_FALSE(service.Admin("POST", "/admin/links/approve", {{"code", code}, {"user_name", "alice"}}).is_null());
  auto status = [&] { return Page("GET", "/api/status").Json()["status"]; };
  ASSERT_TRUE(Eventually([&] { return status().value("linked", false) && !status().value("running", true) &&
                                      !status().value("last_sync", "").starts_with("0001"); }, 60s))
      << status().dump();

  for (const std::string path : {"/api/v1/agent/hello", "/api/v1/agent/sync"}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(service.Admin("POST", "/admin/faults",
                               {{"kind", "status"}, {"path_prefix", path}, {"status", 200},
                                {"body", path.ends_with("hello") ? "{\"ok\": true, \"device_id\": 1e400}"
                                                                 : "{\"pools\": [{\"pool_id\": -1e400}]}"}})
                     .is_null());
    ASSERT_EQ(Page("POST", "/api/sync").status, 200);
    ASSERT_TRUE(Eventually([&] {
      return status().value("last_error", "").find("number overflow") != std::string::npos;
    }, 60s)) << status().dump();
    EXPECT_TRUE(Eventually([&] {
      return ReadFile(dir_ / "agent/agent.log").find("number overflow") != std::string::npos;
    }, 10s));
    EXPECT_TRUE(p->Running());
    // The next cycle, with the fault used up, works again. A cycle clears the error when it
    // starts, so its end is told by its time, lest the next fault meet a cycle still running.
    const std::string before = status().value("last_sync", "");
    ASSERT_EQ(Page("POST", "/api/sync").status, 200);
    ASSERT_TRUE(Eventually([&] {
      const auto s = status();
      return s.value("last_sync", "") != before && !s.value("running", true) &&
             s.value("last_error", "x").empty();
    }, 60s)) << status().dump();
  }
  ASSERT_NO_FATAL_FAILURE(Quit(*p));
}

INSTANTIATE_TEST_SUITE_P(Builds, HostileInputTest, ::testing::Values(Build::kNative, Build::kWindows),
                         [](const ::testing::TestParamInfo<Build>& p) { return BuildName(p.param); });

}  // namespace
}  // namespace crv::e2e
