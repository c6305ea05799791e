/*
 * Runs holdAgentDir on real folders and real lock files, but with a virtual clock: the pause hook
 * advances the time and can let the other holder go. Counting the pauses then shows exactly how
 * long it waited, without sleeping.
 */
#include "app/agent_lock.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace crv::app {
namespace {

using std::chrono::milliseconds;

// waitFor checks before it pauses 100 ms, and gives up only when the time is past the deadline.
// With a limit of 3000 the check at 3000 still leads to a pause, the 31st, and the one at 3100
// ends the wait. A holder gone at 300 costs 3 pauses.
TEST(HoldAgentDirTest, WaitsABoundedTimeForAnotherHolder) {
  const struct {
    const char* what;
    long other_lets_go_at;  // virtual ms; -1: holds it for good, 0: there is no other holder
    bool taken;
    int pauses;
  } cases[] = {
      {"free", 0, true, 0},
      {"an agent still ending", 300, true, 3},
      {"another agent running", -1, false, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string agent_dir = dir.Join("agent");
    std::unique_ptr<platform::InstanceLock> other;
    if (c.other_lets_go_at != 0) {
      ASSERT_TRUE(platform::RealFileSystem().MakeDirs(agent_dir, 0700));
      auto held = platform::LockInstance(dir.Join("agent/agent.lock"));
      ASSERT_TRUE(held) << held.error().text();
      other = std::move(*held);
    }
    long now = 0;
    int pauses = 0;
    HandOverHooks hooks = HandOverHooks::Real();
    hooks.now = [&] { return std::chrono::steady_clock::time_point() + milliseconds(now); };
    hooks.pause = [&](milliseconds d) {
      now += d.count();
      ++pauses;
      // Destroying the lock object releases the file, so the check after this pause succeeds.
      if (c.other_lets_go_at > 0 && now >= c.other_lets_go_at) other.reset();
    };

    auto lock = holdAgentDir(agent_dir, platform::RealFileSystem(), kStartLockWait, hooks);
    EXPECT_EQ(pauses, c.pauses);
    ASSERT_EQ(lock.has_value(), c.taken);
    if (c.taken) {
      EXPECT_FALSE(platform::LockInstance(dir.Join("agent/agent.lock"))) << "it is held";
    } else {
      EXPECT_EQ(lock.error().text(),
                "Corvane Livery Agent is already running for this user (agent directory " +
                    agent_dir + ")");
    }
  }
}

// A plain file stands where the parent folder should be, so MakeDirs fails before waitFor is
// reached and no pause is counted.
TEST(HoldAgentDirTest, AFolderThatCannotBeMadeFailsAtOnce) {
  testing::TempDir dir;
  dir.WriteFile("file", "x");
  int pauses = 0;
  HandOverHooks hooks = HandOverHooks::Real();
  hooks.pause = [&](milliseconds) { ++pauses; };
  auto lock =
      holdAgentDir(dir.Join("file/agent"), platform::RealFileSystem(), kStartLockWait, hooks);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text().find("already running"), std::string::npos) << lock.error().text();
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace crv::app
