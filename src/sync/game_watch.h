#pragma once

// Whether the game runs, as the agent needs to know it: often (at each cycle, at each look of
// the page, while something waits for the game to end) but cheaply, so the process list is
// read at most once every few seconds. Safe from any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace crv::sync {

class GameWatch {
 public:
  using Probe = std::function<Result<bool>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The longest an answer is reused.
  static constexpr auto kReuse = std::chrono::seconds(5);

  // `probe` reads the process list; `now` is the clock of the reuse.
  GameWatch(Probe probe, Clock now);

  // Whether the game runs, as the last look no older than kReuse saw it. A look that fails
  // keeps the answer before it (false before any).
  bool Running() CRV_EXCLUDES(mu_);

 private:
  const Probe probe_;
  const Clock now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> looked_ CRV_GUARDED_BY(mu_);
  bool running_ CRV_GUARDED_BY(mu_) = false;
};

// The probe of the real process list: whether DCS.exe runs for this user.
Result<bool> gameProcessRuns();

}  // namespace crv::sync
