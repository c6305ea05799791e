/*
 * Runs each task on a thread of its own and collects finished threads lazily: a wrapper sets a
 * shared flag once the task returns, and a later Start joins the threads whose flag is set. The
 * list changes only under mu_, while joining happens after the lock is released, so a slow join
 * holds up no other caller.
 */
#include "ui/task_set.h"

#include <atomic>
#include <exception>

namespace crv::ui {

TaskSet::TaskSet(Spawner spawn) : spawn_(std::move(spawn)) {}

TaskSet::~TaskSet() { JoinAll(); }

Result<> TaskSet::Start(std::function<void()> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, which makes `it` a node of `finished`.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  // A finished task's thread has at most its last instructions left: joining is quick.
  for (Task& t : finished) t.thread.join();

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> body = [task = std::move(task), done] {
    task();
    done->store(true);
  };
  std::lock_guard lock(mu_);
  try {
    tasks_.push_back({std::thread(), std::move(done)});
    tasks_.back().thread = spawn_ ? spawn_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::exception& e) {
    // If push_back itself threw, the last entry is an earlier task with a running thread, and it
    // stays.
    if (!tasks_.empty() && !tasks_.back().thread.joinable()) tasks_.pop_back();
    return Fail(std::string("start a thread: ") + e.what());
  }
  return {};
}

void TaskSet::JoinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (Task& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace crv::ui
