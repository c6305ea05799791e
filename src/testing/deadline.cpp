/*
 * Runs the work on a second thread and waits on a condition variable; the thread is declared after
 * the state it shares, so it is joined before that state goes.
 */
#include "testing/deadline.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace crv::testing {

bool FinishesWithin(std::chrono::seconds limit, const std::function<void()>& work,
                    const std::function<void()>& unblock) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::jthread runner([&] {
    work();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  const bool in_time = cv.wait_for(lock, limit, [&] { return done; });
  // The runner needs this mutex to finish, so it is not held during unblock.
  lock.unlock();
  if (!in_time) unblock();
  return in_time;
}  // joins the runner

}  // namespace crv::testing
