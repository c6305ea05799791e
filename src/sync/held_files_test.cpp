// The check before an install changes anything: a file held while the game runs means waiting
// with nothing touched; one held by something else is asked about again on a schedule.

#include "sync/held_files.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "testing/temp_dir.h"

namespace crv::sync {
namespace {

using std::chrono::milliseconds;

// Reports the files in `held` as in use for their first so many checks.
class HoldingFileSystem final : public platform::ForwardingFileSystem {
 public:
  HoldingFileSystem() : ForwardingFileSystem(platform::RealFileSystem()) {}
  Result<> CheckReplaceable(const std::string& path) override {
    auto it = held.find(path);
    if (it != held.end() && it->second > 0) {
      --it->second;
      return Fail(Error(kInUse, "check " + path + ": sharing violation"));
    }
    return ForwardingFileSystem::CheckReplaceable(path);
  }
  std::map<std::string, int> held;  // path -> checks still answered "in use"
};

struct Case {
  const char* name;
  int held_checks;         // how often b.dds answers "in use"
  int game_from_look;      // the game runs from this look of it on (0: always; -1: never)
  bool stop_at_first_wait;
  const char* error_kind;  // "" for success, "waits", "in use" or "cancelled"
  const char* text;        // the failure's text begins with this
  std::vector<milliseconds> waits;
};

TEST(HeldFilesTest, WaitsForTheGameOrAsksAgainOnItsSchedule) {
  const Case cases[] = {
      {"nothing held", 0, -1, false, "", "", {}},
      {"held while the game runs", 100, 0, false, "waits", "DCS is running and holds Textures/b.dds",
       {}},
      {"a scanner lets go", 2, -1, false, "", "", {milliseconds(200), milliseconds(500)}},
      {"held by another program for good", 100, -1, false, "in use",
       "Textures/b.dds is in use (is DCS running?): check ",
       {milliseconds(200), milliseconds(500), milliseconds(1000), milliseconds(2000)}},
      {"the game starts during the retries", 100, 1, false, "waits",
       "DCS is running and holds Textures/b.dds", {milliseconds(200)}},
      {"stopped while waiting", 100, -1, true, "cancelled", "install cancelled",
       {milliseconds(200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    HoldingFileSystem fs;
    const std::vector<HeldCandidate> files = {
        {"a.dds", dir.WriteFile("a.dds", "a")},
        {"Textures/b.dds", dir.WriteFile("b.dds", "b")},
        {"c.dds", dir.WriteFile("c.dds", "c")},
        {"gone.dds", dir.Join("gone.dds")},
    };
    fs.held[files[1].path] = c.held_checks;
    int looks = 0;
    std::vector<milliseconds> waits;
    HeldFiles check(
        fs, [&] { return c.game_from_look >= 0 && looks++ >= c.game_from_look; },
        [&](std::stop_token, milliseconds d) {
          waits.push_back(d);
          return !c.stop_at_first_wait;
        });
    auto r = check.Check(std::stop_token(), files);
    EXPECT_EQ(waits, c.waits);
    if (std::string(c.error_kind).empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    const std::string kind = c.error_kind;
    EXPECT_EQ(r.error().Is(kWaitsForGame), kind == "waits");
    EXPECT_EQ(r.error().Is(kInUse), kind == "in use");
    EXPECT_EQ(r.error().Is(kCancelled), kind == "cancelled");
  }
}

}  // namespace
}  // namespace crv::sync
