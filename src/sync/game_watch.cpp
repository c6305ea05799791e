#include "sync/game_watch.h"

#include <utility>

#include "platform/processes.h"

namespace crv::sync {

GameWatch::GameWatch(Probe probe, Clock now) : probe_(std::move(probe)), now_(std::move(now)) {}

bool GameWatch::Running() {
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    if (looked_ && now - *looked_ < kReuse) return running_;
    // Taken before the look, so that a second caller meanwhile reuses the answer to come
    // instead of reading the list again.
    looked_ = now;
  }
  // The list is read without the lock held.
  const Result<bool> seen = probe_();
  std::lock_guard lock(mu_);
  if (seen) running_ = *seen;
  return running_;
}

Result<bool> gameProcessRuns() {
  auto pids = platform::ProgramPIDs(platform::kGameExecutable);
  if (!pids) return Fail(pids.error());
  return !pids->empty();
}

}  // namespace crv::sync
