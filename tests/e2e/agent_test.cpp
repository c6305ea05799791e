/*
 * Drives one agent process from a test: WriteConfig chooses the port, StartAgent launches the
 * process and polls its page, and the other helpers then query the page or read the agent's files.
 * WriteConfig has to come before StartAgent, since the config is what gives the agent the port
 * that Page connects to.
 */
#include "agent_test.h"

#include <chrono>

namespace crv::e2e {

void AgentTest::SetUp() {
  if (std::string why = agent_.Unavailable(); !why.empty()) {
    // Only a path that was not configured skips; a configured .exe that does not exist fails the
    // test.
    if (GetParam() == Build::kWindows && std::string(CRV_WINDOWS_AGENT).empty()) GTEST_SKIP() << why;
    FAIL() << why;
  }
}

std::map<std::string, std::optional<std::string>> AgentTest::Env() const {
  return {{"CRV_AGENT_DIR", agent_.AgentPath(dir_ / "agent")},
          {"CRV_SAVED_GAMES", agent_.AgentPath(dir_ / "Saved Games")},
          {"XDG_DATA_HOME", dir_ / "data-home"},
          // The autostart entry of a native -uninstall lies here, never in the real profile.
          {"XDG_CONFIG_HOME", dir_ / "config"}};
}

void AgentTest::WriteConfig(const std::string& server_url) {
  port_ = FreePort();
  WriteFile(dir_ / "agent/config.json",
            "{\"server_url\": \"" + server_url + "\", \"ui_port\": " + std::to_string(port_) + "}");
}

void AgentTest::StartAgent() {
  agent_process_ = std::make_unique<Process>(agent_.Start({"-console"}, Env()));
  ASSERT_TRUE(Eventually([&] { return Page("GET", "/api/status").status == 200; },
                         std::chrono::seconds(60)))
      << agent_process_->Stderr();
}

HttpAnswer AgentTest::Page(const std::string& method, const std::string& path,
                           const nlohmann::json& body) const {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  std::vector<std::pair<std::string, std::string>> h;
  if (method == "POST") h = {{"X-Requested-With", "crv-agent"}, {"Origin", origin}};
  // A null body is sent as an empty string, because dump() would turn it into the text "null".
  return HttpDo(method, origin + path, h, body.is_null() ? "" : body.dump());
}

nlohmann::json AgentTest::Status() const { return Page("GET", "/api/status").Json()["status"]; }

std::string AgentTest::AgentFile(const std::string& name) const {
  return ReadFile(dir_ / ("agent/" + name));
}

}  // namespace crv::e2e
