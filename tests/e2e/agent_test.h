#pragma once

// The fixture of the tests that run one agent, native or the .exe under Wine, as a user whose
// agent directory and Saved Games lie in a folder of the test's own.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent.h"
#include "http.h"

namespace crv::e2e {

class AgentTest : public ::testing::TestWithParam<Build> {
 protected:
  // Skips the Windows build when no .exe was given to the tests; fails when a build that
  // should run here cannot.
  void SetUp() override;

  // The user's environment: agent directory, Saved Games, data and settings folders in dir_.
  std::map<std::string, std::optional<std::string>> Env() const;
  // Writes agent/config.json with `server_url` and a page port that is free now (port_).
  void WriteConfig(const std::string& server_url);
  // Starts the agent in console mode as agent_process_ and asserts that its page answers
  // within a minute.
  void StartAgent();
  // A request to the agent's page; a POST carries the headers the page sends with it.
  HttpAnswer Page(const std::string& method, const std::string& path,
                  const nlohmann::json& body = nullptr) const;
  // The "status" record of "/api/status".
  nlohmann::json Status() const;
  // The content of a file in the agent directory ("" when it cannot be read).
  std::string AgentFile(const std::string& name) const;

  AgentRunner agent_{GetParam()};
  TempFolder dir_;
  int port_ = FreePort();
  std::unique_ptr<Process> agent_process_;
};

}  // namespace crv::e2e
