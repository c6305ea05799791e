#pragma once

// What happened to pool liveries lately, as a user cares about it: what arrived, what was
// updated, removed from a pool or shared, and which installs failed and why. Kept in memory
// for the page ("Recent changes", the notice of failed installs) and for the tray's note
// after a cycle in which liveries arrived. Not thread-safe: the engine keeps it under its lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/records.h"
#include "base/json.h"

namespace crv::sync {

// kWaiting: an install waits for the game to end (a standing, like a failure, that is not
// listed among the recent changes).
enum class EventKind { kInstalled, kUpdated, kRemoved, kShared, kFailed, kWaiting };

// The word of a kind in "/api/status": "installed", "updated", "removed", "shared", "failed",
// "waiting".
std::string_view eventWord(EventKind kind);

struct Event {
  EventKind kind = EventKind::kInstalled;
  std::chrono::system_clock::time_point time;  // when it was recorded
  std::int64_t pool_id = 0;
  std::string pool;  // the pool's name
  std::int64_t livery_id = 0;
  std::string aircraft;
  std::string name;
  std::int64_t version = 0;  // the version number
  std::string reason;        // with kFailed and kWaiting only
  base::Json ToJson() const;
};

// The event of `kind` for a livery of a pool; the engine stamps its time when it records it.
Event poolEvent(EventKind kind, const api::SyncPool& pool, const api::SyncLivery& livery);

// A livery whose last install failed, or waits for the game to end (`waiting`).
struct Failure {
  std::int64_t pool_id = 0;
  std::int64_t livery_id = 0;
  std::string aircraft;
  std::string name;
  std::string reason;
  bool waiting = false;
  base::Json ToJson() const;
  bool operator==(const Failure&) const = default;
};

class Journal {
 public:
  static constexpr std::size_t kRecent = 20;

  // Records one event. A failure is kept until the livery is cleared; it becomes a recent
  // event only when the livery was not failing already (a retry that fails again changes
  // the standing reason only), so retries never push everything else out. A wait for the game
  // is kept the same way and is never a recent event. An arrival (installed or updated)
  // clears either.
  void Record(Event e);
  // The livery of `pool_id` needs no install any more (in place, in conflict, skipped or
  // gone): its failure is over.
  void Clear(std::int64_t pool_id, std::int64_t livery_id);
  // Keeps the failures of liveries in `live` (pool id, livery id) only.
  void KeepFailures(const std::set<std::pair<std::int64_t, std::int64_t>>& live);

  // Newest first.
  std::vector<Event> Recent() const { return {recent_.begin(), recent_.end()}; }
  // In the order they first failed, the waiting ones among them.
  std::vector<Failure> Failures() const;
  // Some install failed (not counting those that wait for the game).
  bool Failing() const;
  // Some install waits for the game to end.
  bool Waiting() const;
  // Liveries installed or updated since the journal began, or since the game last started
  // (the game loads the liveries there are when it starts).
  std::int64_t Arrived() const { return arrived_; }
  // The game started: what arrived before is in it.
  void GameStarted() { arrived_ = 0; }

  // The message for the liveries that arrived since the last call, or empty when none did:
  // "3 liveries arrived from Corvane Squadron. Restart DCS to see them."
  std::string TakeArrivals();

 private:
  std::deque<Event> recent_;
  std::vector<Failure> failures_;
  std::int64_t arrived_ = 0;
  // The pools of the arrivals not yet told, in the order they first arrived, with their count.
  std::vector<std::pair<std::string, std::int64_t>> untold_;
};

}  // namespace crv::sync
