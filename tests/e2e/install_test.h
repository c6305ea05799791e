#pragma once

// The fixture of the tests of liveries arriving in the DCS folders: the real agent against the
// development service, with the squad mate's (bob's) liveries published through the service's
// admin interface into a pool of alice's and bob's.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "agent_test.h"
#include "devservice.h"

namespace crv::e2e {

using Files = std::map<std::string, std::string>;  // relative path with "/" -> content

// Every regular file below `dir`, by relative path with "/".
Files Tree(const std::string& dir);

// Text of `n` bytes that differs for each seed.
std::string Text(std::size_t n, int seed);

class InstallTest : public AgentTest {
 protected:
  // The accounts, the pool, the DCS and DCS.openbeta folders and the agent's configuration.
  void SetUp() override;
  void TearDown() override;

  // Links the agent as alice, through the page's requests, and waits for the first cycle.
  void Link();
  // Asks for a cycle and waits until it has ended; returns the status after it.
  nlohmann::json Sync();
  // Publishes a version of a livery as bob; the service's answer (livery and version ids).
  nlohmann::json Publish(const std::string& aircraft, const std::string& name, const Files& files);
  // The items of the latest state report, as (livery id, state, version id) in order.
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> Report();
  // How many blob downloads the service has answered.
  int BlobRequests();
  std::string Livery(const std::string& variant, const std::string& aircraft, const std::string& name);
  // The livery's files, without the agent's marker.
  Files Content(const std::string& folder);

  DevService service_;
  std::int64_t pool_ = 0;
};

}  // namespace crv::e2e
