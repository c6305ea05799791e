/*
 * Polls the condition on the caller's own thread, sleeping 5 ms between looks, with a last look
 * after the limit.
 */
#include "testing/wait_until.h"

#include <thread>

namespace crv::testing {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace crv::testing
