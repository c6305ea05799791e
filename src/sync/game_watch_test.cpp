// Knowing whether the game runs without reading the process list at every question.

#include "sync/game_watch.h"

#include <gtest/gtest.h>

namespace crv::sync {
namespace {

using namespace std::chrono_literals;

TEST(GameWatchTest, ReadsTheListAtMostEveryFiveSecondsAndKeepsTheLastGoodAnswer) {
  std::chrono::steady_clock::time_point now{};
  int looks = 0;
  Result<bool> answer = false;
  GameWatch watch([&] { ++looks; return answer; }, [&] { return now; });

  const struct {
    std::chrono::milliseconds at;  // since the start
    std::optional<bool> list;      // what the list says from now on; nullopt: it cannot be read
    bool running;
    int looks;
  } steps[] = {
      {0ms, false, false, 1},
      {1000ms, true, false, 1},     // the game started, but the last look is recent
      {4999ms, true, false, 1},
      {5000ms, true, true, 2},      // five seconds on: looked again
      {7000ms, false, true, 2},
      {10000ms, std::nullopt, true, 3},  // a failed look keeps the last answer
      {15000ms, false, false, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    now = std::chrono::steady_clock::time_point{} + s.at;
    answer = s.list ? Result<bool>(*s.list) : Result<bool>(Fail("process snapshot: denied"));
    EXPECT_EQ(watch.Running(), s.running);
    EXPECT_EQ(looks, s.looks);
  }
}

TEST(GameWatchTest, TheRealListHasNoGameHere) {
  // No test machine runs the game; a reading that fails would be a fault of the probe.
  auto runs = gameProcessRuns();
  ASSERT_TRUE(runs) << runs.error().text();
  EXPECT_FALSE(*runs);
}

}  // namespace
}  // namespace crv::sync
