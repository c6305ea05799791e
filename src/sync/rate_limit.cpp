#include "sync/rate_limit.h"

#include <algorithm>
#include <utility>

namespace crv::sync {

RateLimit::RateLimit(Rate rate, Clock now, Sleep sleep)
    : rate_(std::move(rate)), now_(std::move(now)), sleep_(std::move(sleep)) {}

bool RateLimit::Take(std::int64_t n) {
  bool counted = false;
  for (;;) {
    const std::optional<std::int64_t> rate = rate_();
    const auto now = now_();
    if (!rate) {
      // No limit: nothing owed, now or later.
      due_.reset();
      return true;
    }
    if (*rate <= 0) {
      // Paused: wait a slice and ask again; the bytes are counted once a rate allows them.
      due_.reset();
      counted = false;
      if (!sleep_(kSlice)) return false;
      continue;
    }
    if (!counted) {
      const auto earliest = now - kBurst;
      if (!due_ || *due_ < earliest) due_ = earliest;
      *due_ += std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<long double>(n) * 1e9L / static_cast<long double>(*rate)));
      counted = true;
    }
    if (*due_ <= now) return true;
    if (!sleep_(std::min<std::chrono::nanoseconds>(*due_ - now, kSlice))) return false;
  }
}

}  // namespace crv::sync
