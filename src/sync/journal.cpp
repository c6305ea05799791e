/*
 * Turns sync events into three views that Record updates together: a capped list of recent events,
 * one standing failure per livery of a pool, and arrival counts per pool. An event first settles
 * the standing failure of its livery and may end there; otherwise it goes on to the counts and the
 * recent list. Clear and KeepFailures trim the failures alone, and TakeArrivals turns the counts
 * into a message and empties them.
 */
#include "sync/journal.h"

#include <algorithm>

#include "base/format.h"
#include "base/timefmt.h"
#include "platform/clock.h"

namespace crv::sync {

std::string_view eventWord(EventKind kind) {
  switch (kind) {
    case EventKind::kInstalled: return "installed";
    case EventKind::kUpdated: return "updated";
    case EventKind::kRemoved: return "removed";
    case EventKind::kShared: return "shared";
    case EventKind::kFailed: return "failed";
    case EventKind::kWaiting: return "waiting";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can point out a new kind left without a word.
  return "";
}

base::Json Event::ToJson() const {
  base::Json j = base::Json::object();
  j["time"] = base::FormatRfc3339Nano(platform::LocalTime(time));
  j["kind"] = std::string(eventWord(kind));
  j["aircraft"] = aircraft;
  j["name"] = name;
  j["version"] = version;
  j["pool_id"] = pool_id;
  j["pool"] = pool;
  j["reason"] = reason;
  return j;
}

Event poolEvent(EventKind kind, const api::SyncPool& pool, const api::SyncLivery& livery) {
  // The time and reason keep their defaults here and must be filled in before Record, which stores
  // the event as it comes.
  Event e;
  e.kind = kind;
  e.pool_id = pool.PoolID;
  e.pool = pool.PoolName;
  e.livery_id = livery.ID;
  e.aircraft = livery.Aircraft;
  e.name = livery.Name;
  e.version = livery.VersionNo;
  return e;
}

base::Json Failure::ToJson() const {
  base::Json j = base::Json::object();
  j["pool_id"] = pool_id;
  j["aircraft"] = aircraft;
  j["name"] = name;
  j["reason"] = reason;
  j["waiting"] = waiting;
  return j;
}

void Journal::Record(Event e) {
  // Both ids must match, so one livery id can fail in two pools independently.
  const auto same = [&](const Failure& f) {
    return f.pool_id == e.pool_id && f.livery_id == e.livery_id;
  };
  auto failed = std::find_if(failures_.begin(), failures_.end(), same);
  if (e.kind == EventKind::kFailed || e.kind == EventKind::kWaiting) {
    const bool waiting = e.kind == EventKind::kWaiting;
    if (failed != failures_.end()) {
      // Still failing: the standing reason follows the latest attempt, and the recent list
      // keeps what happened, not every retry (a transfer failure's text changes each time).
      failed->reason = e.reason;
      failed->waiting = waiting;
      return;
    }
    failures_.push_back(Failure{e.pool_id, e.livery_id, e.aircraft, e.name, e.reason, waiting});
    if (waiting) return;
  } else if (failed != failures_.end()) {
    // Any kind but a failure or a wait ends the standing entry, kRemoved and kShared included.
    failures_.erase(failed);
  }
  if (e.kind == EventKind::kInstalled || e.kind == EventKind::kUpdated) {
    ++arrived_;
    // Grouped by pool name, not id: two pools of the same name share one count and are named once.
    auto told = std::find_if(untold_.begin(), untold_.end(),
                             [&](const auto& p) { return p.first == e.pool; });
    if (told == untold_.end()) {
      untold_.emplace_back(e.pool, 1);
    } else {
      ++told->second;
    }
  }
  // The move must come last, since the steps above still read `e`.
  recent_.push_front(std::move(e));
  if (recent_.size() > kRecent) recent_.pop_back();
}

void Journal::Clear(std::int64_t pool_id, std::int64_t livery_id) {
  std::erase_if(failures_, [&](const Failure& f) {
    return f.pool_id == pool_id && f.livery_id == livery_id;
  });
}

void Journal::KeepFailures(const std::set<std::pair<std::int64_t, std::int64_t>>& live) {
  std::erase_if(failures_, [&](const Failure& f) {
    return !live.contains({f.pool_id, f.livery_id});
  });
}

std::vector<Failure> Journal::Failures() const { return failures_; }

bool Journal::Failing() const {
  return std::any_of(failures_.begin(), failures_.end(), [](const Failure& f) { return !f.waiting; });
}

bool Journal::Waiting() const {
  return std::any_of(failures_.begin(), failures_.end(), [](const Failure& f) { return f.waiting; });
}

std::string Journal::TakeArrivals() {
  if (untold_.empty()) return "";
  std::int64_t count = 0;
  std::string pools;
  // Pools A, B and C join as "A, B and C": the comma goes before index 1, " and " before index 2,
  // the last.
  for (std::size_t i = 0; i < untold_.size(); ++i) {
    count += untold_[i].second;
    if (i > 0) pools += i + 1 == untold_.size() ? " and " : ", ";
    pools += untold_[i].first;
  }
  untold_.clear();
  if (count == 1) return fmt::format("1 livery arrived from {}. Restart DCS to see it.", pools);
  return fmt::format("{} liveries arrived from {}. Restart DCS to see them.", count, pools);
}

}  // namespace crv::sync
