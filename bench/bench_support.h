#pragma once

// What the benchmark programs share.

#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "sync/progress.h"

namespace crv::bench {

// The peak resident memory of this process so far, in KiB.
inline long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A progress record that only counts the bytes moved each way.
class CountingProgress final : public sync::Progress {
 public:
  void SetActivity(const std::string&) override {}
  void AddBytesDown(std::int64_t n) override { down += n; }
  void AddBytesUp(std::int64_t n) override { up += n; }
  std::int64_t down = 0;
  std::int64_t up = 0;
};

}  // namespace crv::bench
