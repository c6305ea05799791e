#include "sync/transfer.h"

#include <algorithm>

namespace crv::sync {
namespace {

// Moves closer together than this share one sample, so a fast download does not keep
// thousands of them.
constexpr auto kSampleSpacing = std::chrono::milliseconds(100);

}  // namespace

base::Json TransferView::ToJson() const {
  base::Json j = base::Json::object();
  j["direction"] = up ? "up" : "down";
  j["aircraft"] = aircraft;
  j["name"] = name;
  j["done"] = done;
  j["total"] = total;
  j["rate"] = rate;
  j["liveries_left"] = liveries_left;
  j["percent"] = percent;
  j["seconds_left"] = seconds_left ? base::Json(*seconds_left) : base::Json(nullptr);
  return j;
}

int percentOf(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 100;
  if (done <= 0) return 0;
  if (done >= total) return 100;
  // Wide enough that 100 times any count fits (a compiler extension both builds' compilers have).
  __extension__ typedef __int128 Wide;
  return static_cast<int>(static_cast<Wide>(done) * 100 / total);
}

std::optional<std::int64_t> secondsLeft(std::int64_t done, std::int64_t total, std::int64_t rate) {
  if (rate <= 0) return std::nullopt;
  const std::int64_t rest = std::max<std::int64_t>(0, total - done);
  return rest / rate + (rest % rate != 0 ? 1 : 0);
}

TransferMeter::TransferMeter(bool up, std::string aircraft, std::string name, std::int64_t total,
                             std::int64_t liveries_left, Clock::time_point now)
    : started_(now) {
  base_.up = up;
  base_.aircraft = std::move(aircraft);
  base_.name = std::move(name);
  base_.total = total;
  base_.liveries_left = liveries_left;
}

void TransferMeter::PieceStarted(std::int64_t in_place) { piece_ = std::max<std::int64_t>(0, in_place); }

void TransferMeter::Moved(std::int64_t n, Clock::time_point now) {
  if (n <= 0) return;
  piece_ += n;
  sample(n, now);
}

void TransferMeter::Advance(std::int64_t moved, std::optional<std::int64_t> done,
                            Clock::time_point now) {
  if (done) {
    completed_ = std::max<std::int64_t>(0, *done);
    piece_ = 0;
  }
  if (moved > 0) sample(moved, now);
}

void TransferMeter::sample(std::int64_t n, Clock::time_point now) {
  moved_ += n;
  if (samples_.size() >= 2 && now - samples_[samples_.size() - 2].first < kSampleSpacing) {
    samples_.back() = {now, moved_};
  } else {
    samples_.emplace_back(now, moved_);
  }
  // Keep one sample at or before the window's start: the level the window measures from.
  while (samples_.size() >= 2 && samples_[1].first <= now - kWindow) samples_.pop_front();
}

void TransferMeter::PieceDone(std::int64_t size) {
  completed_ += size;
  piece_ = 0;
}

std::int64_t TransferMeter::movedBy(Clock::time_point t) const {
  std::int64_t level = 0;
  for (const auto& [when, moved] : samples_) {
    if (when > t) break;
    level = moved;
  }
  return level;
}

TransferView TransferMeter::View(Clock::time_point now) const {
  TransferView v = base_;
  v.done = std::min(completed_ + piece_, v.total);
  // Over the window, or since the start when that is shorter; nothing is said in the first
  // half second, when one burst would give a wild figure.
  const auto from = std::max(started_, now - kWindow);
  const auto span = std::chrono::duration<double>(now - from).count();
  if (span >= 0.5) {
    v.rate = static_cast<std::int64_t>(static_cast<double>(moved_ - movedBy(from)) / span);
  }
  v.percent = percentOf(v.done, v.total);
  v.seconds_left = secondsLeft(v.done, v.total, v.rate);
  return v;
}

}  // namespace crv::sync
