// Pacing bytes to a rate that changes: a limit, a pause, a lifted limit, a stop.

#include "sync/rate_limit.h"

#include <gtest/gtest.h>

namespace crv::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the limit sleeps, and a rate the test sets.
struct World {
  Clock::time_point now{Clock::time_point{} + 100s};
  std::chrono::nanoseconds slept{0};
  int sleeps = 0;
  std::optional<std::int64_t> rate;
  std::function<void()> on_sleep;  // runs after each sleep
  bool stopped = false;
  RateLimit limit{[this] { return rate; }, [this] { return now; },
                  [this](std::chrono::nanoseconds d) {
                    if (stopped) return false;
                    now += d;
                    slept += d;
                    ++sleeps;
                    if (on_sleep) on_sleep();
                    return true;
                  }};
};

TEST(RateLimitTest, NoLimitNeverWaits) {
  World w;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(w.limit.Take(1'000'000));
  EXPECT_EQ(w.sleeps, 0);
}

TEST(RateLimitTest, BytesGoAtTheRateAfterOneSecondsHeadStart) {
  const struct {
    std::int64_t rate;
    std::int64_t chunk;
    int chunks;
    std::chrono::nanoseconds slept;
  } cases[] = {
      {1000, 500, 10, 4s},        // 5 s of bytes, the first second free
      {2'097'152, 16'384, 1280, 9s},  // 20 MiB at 2 MiB/s: 10 s
      {1000, 500, 2, 0s},         // within the head start
      {1000, 3000, 1, 2s},        // one piece larger than the head start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " B/s, " + std::to_string(c.chunks) + " x " +
                 std::to_string(c.chunk));
    World w;
    w.rate = c.rate;
    for (int i = 0; i < c.chunks; ++i) ASSERT_TRUE(w.limit.Take(c.chunk));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(w.slept),
              std::chrono::duration_cast<std::chrono::milliseconds>(c.slept));
  }
}

TEST(RateLimitTest, AnIdleSpellIsNotMadeUpWithABurst) {
  World w;
  w.rate = 1000;
  ASSERT_TRUE(w.limit.Take(1000));
  w.now += 60s;  // nothing went for a minute
  ASSERT_TRUE(w.limit.Take(3000));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(w.slept), 2000ms);
}

TEST(RateLimitTest, APauseWaitsUntilTheLimitIsLiftedAndALiftedLimitEndsAWaitAtOnce) {
  World w;
  w.rate = 0;
  w.on_sleep = [&] {
    if (w.sleeps == 8) w.rate.reset();  // the game ended: two seconds of slices later
  };
  ASSERT_TRUE(w.limit.Take(1000));
  EXPECT_EQ(w.sleeps, 8);
  EXPECT_EQ(w.slept, 2s);

  // A long wait at a low rate ends within a slice of the limit going.
  World v;
  v.rate = 10;
  v.on_sleep = [&] {
    if (v.sleeps == 3) v.rate.reset();
  };
  ASSERT_TRUE(v.limit.Take(1'000'000));  // would be a day at 10 B/s
  EXPECT_EQ(v.sleeps, 3);
  EXPECT_LE(v.slept, 3 * RateLimit::kSlice);
}

TEST(RateLimitTest, AStoppedWaitSaysSo) {
  World w;
  w.rate = 0;
  w.on_sleep = [&] { w.stopped = true; };
  EXPECT_FALSE(w.limit.Take(1));
  World v;
  v.rate = 1;
  v.stopped = true;
  EXPECT_FALSE(v.limit.Take(100));
}

}  // namespace
}  // namespace crv::sync
