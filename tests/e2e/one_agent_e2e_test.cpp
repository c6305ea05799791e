// One agent per agent directory: a second agent, whatever its flags or page port, ends before
// it touches anything, and the first goes on. And no agent syncs before its page holds its
// port: one that cannot have it (another agent's page, another program) ends without a cycle.

#include <gtest/gtest.h>

#include "install_test.h"

// Boost 1.74 Asio uses std::exchange without including <utility> itself.
#include <boost/asio.hpp>
#include <utility>

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class OneAgentTest : public InstallTest {
 protected:
  // Every request the service had from an agent.
  int AgentRequests() {
    const json r = service_.Admin("GET", "/admin/requests?path_prefix=/api/v1/agent/");
    return r.is_array() ? static_cast<int>(r.size()) : -1;
  }
  std::string AlreadyRunning() const {
    return "crv-agent: Corvane Livery Agent is already running for this user (agent directory " +
           agent_.AgentPath(dir_ / "agent") + ")\n";
  }
  // Runs a second agent in console mode to its end and checks that it said why.
  void SecondAgentEnds() {
    Process second = agent_.Start({"-console"}, Env());
    const auto status = second.Wait(60s);
    ASSERT_TRUE(status) << "the second agent did not end; stderr: " << second.Stderr();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(second.Stderr().find(AlreadyRunning()), std::string::npos) << second.Stderr();
  }
};

TEST_P(OneAgentTest, ASecondAgentEndsAndTheFirstGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Link());
  // The second agent would find a page port of its own: only the first's lock can stop it.
  const std::string settings = AgentFile("config.json");
  json changed = json::parse(settings);
  changed["ui_port"] = FreePort();
  WriteFile(dir_ / "agent/config.json", changed.dump());
  const int requests = AgentRequests();

  ASSERT_NO_FATAL_FAILURE(SecondAgentEnds());
  EXPECT_EQ(AgentRequests(), requests) << "the second agent reached the service";

  // The first still answers and still syncs.
  WriteFile(dir_ / "agent/config.json", settings);
  EXPECT_TRUE(agent_process_->Running());
  const json s = Sync();
  EXPECT_EQ(s.value("last_error", "x"), "");
  EXPECT_GT(AgentRequests(), requests);
}

TEST_P(OneAgentTest, NoCycleRunsWhileThePageWaitsForItsPort) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Link());
  ASSERT_EQ(Page("POST", "/api/quit").status, 200);
  const auto quit = agent_process_->Wait(60s);
  ASSERT_TRUE(quit);
  ASSERT_EQ(*quit, 0);
  ASSERT_FALSE(service_.Admin("DELETE", "/admin/requests").is_null());

  // Another program holds the page's port for longer than the agent's bind retry.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor holder(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  Process agent = agent_.Start({"-console"}, Env());
  const auto status = agent.Wait(60s);
  ASSERT_TRUE(status) << "the agent did not give up on its port";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(agent.Stderr().find("could not open its page"), std::string::npos) << agent.Stderr();
  EXPECT_EQ(AgentRequests(), 0) << "a cycle ran without the page";
}

INSTANTIATE_TEST_SUITE_P(Builds, OneAgentTest, ::testing::Values(Build::kNative, Build::kWindows),
                         [](const ::testing::TestParamInfo<Build>& p) {
                           return BuildName(p.param);
                         });

}  // namespace
}  // namespace crv::e2e
