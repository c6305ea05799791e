// Names a pool may hold that Windows cannot write or opens as a device: such a livery is told
// as a conflict with its reason on the page, in both builds, and nothing is written for it.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "install_test.h"

namespace crv::e2e {
namespace {

using nlohmann::json;

class RefusedNamesTest : public InstallTest {};

TEST_P(RefusedNamesTest, LiveriesWithNamesWindowsRefusesAreConflictsWithAReason) {
  const Files files = {{"description.lua", "livery = {}\n"}, {"t.dds", Text(1000, 1)}};
  const std::vector<std::string> refused = {"COM\xC2\xB9", "lpt\xC2\xB3.v2", "CONIN$",
                                            "conout$.txt", "Tab\tName",      "Line\nFeed"};
  std::map<std::int64_t, std::string> ids;
  for (const std::string& name : refused)
    ids[Publish("F-16C_50", name, files)["livery_id"].get<std::int64_t>()] = name;
  const json fine = Publish("F-16C_50", "COM10", files);

  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Link());
  const auto report = Report();
  ASSERT_EQ(report.size(), refused.size() + 1);
  for (const auto& [id, state, version] : report) {
    SCOPED_TRACE(id);
    EXPECT_EQ(state, ids.contains(id) ? "conflict" : "installed");
    if (!ids.contains(id)) {
      EXPECT_EQ(id, fine["livery_id"].get<std::int64_t>());
    }
  }
  const json local = Page("GET", "/api/local").Json();
  ASSERT_EQ(local["conflicts"].size(), refused.size()) << local.dump();
  for (const json& c : local["conflicts"]) {
    EXPECT_TRUE(ids.contains(c["livery_id"].get<std::int64_t>())) << c.dump();
    EXPECT_EQ(c["reason"], "server sent an invalid aircraft/livery name") << c.dump();
  }
  // Nothing was written for them: the aircraft folder holds the one livery that was fine.
  std::vector<std::string> present;
  for (const auto& e : std::filesystem::directory_iterator(Livery("DCS", "F-16C_50", "")))
    present.push_back(e.path().filename().string());
  EXPECT_EQ(present, std::vector<std::string>{"COM10"});
  EXPECT_EQ(Content(Livery("DCS", "F-16C_50", "COM10")), files);

  // Every line of the log is one line of the agent's: a name never starts a line of its own.
  std::istringstream log(AgentFile("agent.log"));
  const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} .*)");
  for (std::string line; std::getline(log, line);)
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

INSTANTIATE_TEST_SUITE_P(Builds, RefusedNamesTest,
                         ::testing::Values(Build::kNative, Build::kWindows),
                         [](const ::testing::TestParamInfo<Build>& p) {
                           return BuildName(p.param);
                         });

}  // namespace
}  // namespace crv::e2e
