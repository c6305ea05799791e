#pragma once

// What the benchmark programs share.

#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <optional>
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
  void SetLeft(bool, std::int64_t) override {}
  void StartTransfer(bool going_up, const std::string&, const std::string&,
                     std::int64_t) override {
    up_now = going_up;
  }
  void PieceStarted(std::int64_t) override {}
  void Moved(std::int64_t n) override {
    if (up_now) {
      up += n;
    } else {
      down += n;
    }
  }
  void PieceDone(std::int64_t) override {}
  void EndTransfer() override {}
  void Fetched(std::int64_t moved, std::optional<std::int64_t>) override { down += moved; }
  void Record(sync::Event) override {}
  std::atomic<std::int64_t> down{0};
  std::int64_t up = 0;
  bool up_now = false;
};

}  // namespace crv::bench
