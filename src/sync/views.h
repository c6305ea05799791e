#pragma once

// The pools of the last sync answer as the control page shows them: each livery with one word
// that tells what the agent does, or did, with it on this PC.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/records.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "state/state.h"
#include "sync/journal.h"

namespace crv::sync {

struct PoolLivery {
  std::int64_t ID = 0;
  std::string Aircraft;
  std::string Name;
  std::int64_t VersionNo = 0;
  std::int64_t Bytes = 0;
  bool Mine = false;
  // "withdrawn", "skipped", "conflict", "uploading", "installed", "updating", "downloading",
  // "waiting" (for the game to end), and for the user's own: "shared" (from this PC, and the
  // pool holds what the folder holds) or "not_shared" (its own folder is here, unshared).
  std::string State;
  // With "conflict" and "waiting" why; with "downloading" or "updating" why the last install
  // failed.
  std::string Reason;
  // Writes {"id", "aircraft", "name", "version_no", "bytes", "mine", "state", "reason"}, the
  // last only when there is a reason.
  void Write(base::JsonWriter& out) const;
};

struct PoolView {
  std::int64_t PoolID = 0;
  std::string Name;
  std::string Role;
  std::int64_t Installed = 0;
  std::vector<PoolLivery> Liveries;  // sorted by aircraft folder, then livery name
  // Writes {"pool_id", "name", "role", "installed", "liveries"}: a pool can list thousands of
  // liveries, and the page asks every few seconds, so no tree is built first.
  void Write(base::JsonWriter& out) const;
};

// A share of a local livery folder as the control page lists it.
struct ShareView {
  std::int64_t PoolID = 0;
  std::string Aircraft;
  std::string Name;
  std::string Path;
  std::string Error;       // the last publication failure; empty when none
  bool Published = false;  // a version of it was published
  bool Uploading = false;  // an upload session is open
  base::Json ToJson() const;
};

// The user's shares and the conflict records, copied together.
struct LocalRecords {
  std::vector<ShareView> Shares;
  std::vector<state::Conflict> Conflicts;
};

// The shares and conflicts of `st`, read under its lock.
LocalRecords localRecords(state::State& st);

// The views of every pool of `answer`, in its order. Takes the state lock of `st` for the
// reading of its records and releases it before returning. A livery still to be downloaded or
// updated whose last install failed (`failed`) carries the failure as its reason. The user's
// own liveries are "shared" while shared from this PC, and "not_shared" when not but their own
// folder is on this PC (`users_folders`: pool id, livery id).
std::vector<PoolView> poolViews(
    const api::SyncResponse& answer, state::State& st, const std::vector<Failure>& failed = {},
    const std::set<std::pair<std::int64_t, std::int64_t>>& users_folders = {});

}  // namespace crv::sync
