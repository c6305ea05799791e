#pragma once

// A deadline for tests of calls that used to hang: a hang then fails the test instead of
// stalling the whole suite.

#include <chrono>
#include <functional>

namespace crv::testing {

// Runs `work` on a thread of its own and waits until it has returned or `limit` has passed.
// When it has not returned by then, calls `unblock` (which must make `work` return, for example
// by opening the other end of a pipe it waits on) and answers false. The thread is joined
// before this returns, either way. The limit is generous: it catches a hang, it measures nothing.
bool FinishesWithin(std::chrono::seconds limit, const std::function<void()>& work,
                    const std::function<void()>& unblock);

}  // namespace crv::testing
