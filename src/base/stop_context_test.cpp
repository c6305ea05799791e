/*
 * Stops a context in each way it can stop, by parent, time-out and Cancel, and checks the result
 * through its token. SleepFor serves both as the wait for the time-out and as a subject of its
 * own.
 */
#include "base/stop_context.h"

#include <gtest/gtest.h>

namespace crv::base {
namespace {

using namespace std::chrono_literals;

TEST(StopContextTest, StopsWithParentTimeOutOrCancel) {
  {
    std::stop_source parent;
    StopContext ctx(parent.get_token());
    EXPECT_FALSE(ctx.token().stop_requested());
    parent.request_stop();
    // Needs no wait: request_stop runs the registered callbacks before it returns.
    EXPECT_TRUE(ctx.token().stop_requested());
  }
  {
    std::stop_source parent;
    StopContext ctx(parent.get_token(), 50ms);
    // The 30 seconds are only an upper bound; the 50 ms time-out should end the sleep long before.
    EXPECT_FALSE(SleepFor(ctx.token(), 30s)) << "the time-out ends the sleep";
    EXPECT_TRUE(ctx.token().stop_requested());
    EXPECT_FALSE(parent.stop_requested()) << "a child never stops its parent";
  }
  {
    std::stop_source parent;
    StopContext ctx(parent.get_token(), 1h);
    ctx.Cancel();
    EXPECT_TRUE(ctx.token().stop_requested());
  }
  {
    std::stop_source parent;
    parent.request_stop();
    // A stop callback registered on a stopped token runs at once, so the context is stopped when
    // its constructor returns.
    StopContext ctx(parent.get_token(), 1h);
    EXPECT_TRUE(ctx.token().stop_requested()) << "a stopped parent gives a stopped child";
  }
}

TEST(StopContextTest, SleepForRunsItsCourseWhenNotStopped) {
  std::stop_source never;
  EXPECT_TRUE(SleepFor(never.get_token(), 10ms));
}

}  // namespace
}  // namespace crv::base
