#pragma once

// The bytes of one livery on their way, measured for the user: how many are in place, how
// fast they move over the last few seconds, and how long the rest will take.
//
// A livery moves as pieces (its blobs); a piece may begin with bytes already in place (a
// download resumed from a partial file, chunks the service already holds), which count toward
// `done` but never toward the rate, so a resumed transfer is counted once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace crv::sync {

// What the page and the tray show of a transfer.
struct TransferView {
  bool up = false;  // an upload; otherwise a download
  std::string aircraft;
  std::string name;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t rate = 0;  // bytes per second over the last few seconds
  std::int64_t liveries_left = 0;  // the current one included
  int percent = 0;                 // 0 to 100
  std::optional<std::int64_t> seconds_left;  // absent while nothing moves
  base::Json ToJson() const;
  bool operator==(const TransferView&) const = default;
};

// `done` of `total` in whole percent, rounded down, between 0 and 100; an empty transfer is
// complete.
int percentOf(std::int64_t done, std::int64_t total);
// The seconds the rest takes at `rate`, rounded up; absent while the rate is 0.
std::optional<std::int64_t> secondsLeft(std::int64_t done, std::int64_t total, std::int64_t rate);

class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // The span the rate is measured over.
  static constexpr Clock::duration kWindow = std::chrono::seconds(5);

  TransferMeter(bool up, std::string aircraft, std::string name, std::int64_t total,
                std::int64_t liveries_left, Clock::time_point now);

  // A piece begins with `in_place` of its bytes already there. Called again for the same piece
  // (a retried request), it replaces what the piece had counted.
  void PieceStarted(std::int64_t in_place);
  // `n` bytes of the current piece moved at `now`.
  void Moved(std::int64_t n, Clock::time_point now);
  // The current piece is complete at `size` bytes, however many of them moved.
  void PieceDone(std::int64_t size);
  // For pieces that move several at once, in place of the calls above: `moved` more bytes
  // moved at `now`, and `done` of the transfer's bytes are in place when told.
  void Advance(std::int64_t moved, std::optional<std::int64_t> done, Clock::time_point now);

  TransferView View(Clock::time_point now) const;
  bool Up() const { return base_.up; }

 private:
  // Adds `n` moved bytes at `now` to the samples the rate is measured from.
  void sample(std::int64_t n, Clock::time_point now);
  // The bytes that had moved by `t`, from the samples.
  std::int64_t movedBy(Clock::time_point t) const;

  TransferView base_;
  Clock::time_point started_;
  std::int64_t completed_ = 0;  // bytes of finished pieces
  std::int64_t piece_ = 0;      // bytes of the current piece, in place and moved
  std::int64_t moved_ = 0;      // bytes that moved since the start, for the rate
  // (time, moved_ after it) of recent moves, oldest first; one sample older than the window is
  // kept as the level the window starts from.
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

}  // namespace crv::sync
