#include "sync/rate_limit.h"

#include <algorithm>
#include <utility>

namespace crv::sync {

RateLimit::RateLimit(Rate rate, Clock now, Sleep sleep)
    : rate_(std::move(rate)), now_(std::move(now)), sleep_(std::move(sleep)) {}

bool RateLimit::Take(std::int64_t n) {
  // When these bytes may have gone, once counted; absent while not counted.
  std::optional<std::chrono::steady_clock::time_point> mine;
  for (;;) {
    const std::optional<std::int64_t> rate = rate_();
    const auto now = now_();
    {
      std::lock_guard lock(mu_);
      if (!rate) {
        // No limit: nothing owed, now or later.
        due_.reset();
        return true;
      }
      if (*rate <= 0) {
        // Paused: the bytes are counted once a rate allows them.
        due_.reset();
        mine.reset();
      } else if (!mine) {
        const auto earliest = now - kBurst;
        if (!due_ || *due_ < earliest) due_ = earliest;
        *due_ += std::chrono::nanoseconds(static_cast<std::int64_t>(
            static_cast<long double>(n) * 1e9L / static_cast<long double>(*rate)));
        mine = due_;
      }
    }
    if (!mine) {
      if (!sleep_(kSlice)) return false;
      continue;
    }
    if (*mine <= now) return true;
    // Each taker waits for its own bytes, outside the lock; the others queue behind them.
    if (!sleep_(std::min<std::chrono::nanoseconds>(*mine - now, kSlice))) return false;
  }
}

}  // namespace crv::sync
