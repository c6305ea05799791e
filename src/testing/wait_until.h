#pragma once

// Waiting in a test for something to happen, by looking again until it has: a test that must
// act once a thing has started, or check that something did not happen once the program is past
// the point where it would have, waits for a sign of that instead of sleeping a fixed time.

#include <chrono>
#include <functional>

namespace crv::testing {

// Checks `condition` every few milliseconds until it holds (true) or `limit` has passed (false,
// after one last check). The limit catches a hang; it measures nothing.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace crv::testing
