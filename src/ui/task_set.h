#pragma once

// Threads with an owner. Each task runs on a thread of its own; the set joins a finished
// thread when the next task starts, and every thread when JoinAll runs or the set goes. Nothing
// is ever detached, so a process that stops has ended its work, and exit-time checks run.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace crv::ui {

class TaskSet {
 public:
  // How a thread is started: std::thread by default; a test may hand in one that fails.
  using Spawner = std::function<std::thread(std::function<void()>)>;

  explicit TaskSet(Spawner spawn = {});
  // Joins every thread: the owner must first make its tasks end (stop tokens, closed sockets).
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs `task` on a new thread. Fails, without running it, when no thread can be started
  // (the system's limit on threads or memory). The task must not throw.
  Result<> Start(std::function<void()> task) CRV_EXCLUDES(mu_);

  // Waits for every task started so far.
  void JoinAll() CRV_EXCLUDES(mu_);

  // Tasks started and not yet joined (finished ones included until the next Start).
  std::size_t size() const CRV_EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Spawner spawn_;
  mutable std::mutex mu_;
  std::list<Task> tasks_ CRV_GUARDED_BY(mu_);
};

}  // namespace crv::ui
