#pragma once

// Pacing bytes to a rate that may change at any moment: the download limit while the game
// runs, lifted when it ends or when the user asks for full speed. The rate is asked again at
// every take and at least every quarter second while waiting, so a lifted limit ends the wait
// at once and a new one applies from the next bytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/thread_annotations.h"

namespace crv::sync {

class RateLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Waits for the given time; false when the wait was cut short because the work must stop.
  using Sleep = std::function<bool(std::chrono::nanoseconds)>;
  // The rate in bytes per second now; nullopt for no limit; 0 pauses.
  using Rate = std::function<std::optional<std::int64_t>()>;

  // The longest single wait before the rate is asked again.
  static constexpr std::chrono::milliseconds kSlice{250};
  // Bytes may go ahead of the rate by at most this much time, so that a pause in the flow
  // (a slow disk, the next request) is not made up for with a burst.
  static constexpr std::chrono::seconds kBurst{1};

  RateLimit(Rate rate, Clock now, Sleep sleep);

  // Waits until `n` more bytes may go at the rate in force, counted with every other
  // taker's: several transfers at once share the one rate. False when the wait was stopped.
  // Thread-safe.
  bool Take(std::int64_t n);

 private:
  const Rate rate_;
  const Clock now_;
  const Sleep sleep_;
  std::mutex mu_;
  // When the bytes taken so far may all have gone at the rate; absent while nothing is paced.
  std::optional<std::chrono::steady_clock::time_point> due_ CRV_GUARDED_BY(mu_);
};

}  // namespace crv::sync
