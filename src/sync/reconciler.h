#pragma once

// Reconciling pool liveries: for one active pool livery, what each enabled DCS folder needs:
// nothing (excluded, already right, or the user's own source folder), adopting a folder that
// already holds exactly the pool's content, installing or updating it, or a conflict the user
// must resolve. And forgetting a livery the pool no longer offers: the agent stops managing
// it but leaves its files alone. A foreign folder (no valid marker, content of the user's own)
// is never modified.

#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "dcs/roots.h"
#include "platform/fs.h"
#include "state/state.h"
#include "sync/installer.h"
#include "sync/log.h"
#include "sync/name_claims.h"
#include "sync/progress.h"

namespace crv::sync {

// Where a pool livery stands after reconciling, as the state report tells the service.
enum class LiveryState { kInstalled, kPending, kConflict, kExcluded };

// The report's word for a state: "installed", "pending", "conflict" or "excluded".
std::string_view stateWord(LiveryState state);

// What reconciling one livery gave: its state and, when installed, the version id.
struct Reconciled {
  LiveryState state = LiveryState::kPending;
  std::int64_t installed_version = 0;
  // The user's own livery, whose own folder (no marker of the agent's) is in a DCS folder.
  bool users_folder = false;
};

// What taking over a foreign folder gave.
struct Adoption {
  enum Outcome {
    kAdopted,    // identical to the pool's version: marker written, managed record stored
    kDiffers,    // its content is not the pool's version; nothing written
    kUnchecked,  // it could not be checked (`why`); nothing written
  };
  Outcome outcome = kUnchecked;
  std::string why;
};

class Reconciler {
 public:
  Reconciler(state::State& st, platform::FileSystem& fs, Log& log, Progress& progress,
             Installer& installer, std::string agent_version);

  // `reconcileLivery` over the enabled `roots` of this cycle. Tells the progress of an
  // arrival (installed or updated, once however many folders it went into) and of a failed
  // install with its reason. `excluded_aircraft` holds lower-cased aircraft folder names;
  // `claims` tells which livery holds each folder name in this cycle.
  //
  // The user's own livery (owned by this user) whose folder in a DCS folder has no marker of
  // the agent's is the user's: that folder is never adopted, replaced or in conflict, whether
  // a share of it exists on this PC or not (unticked, or lost with a damaged state file).
  Reconciled Reconcile(std::stop_token stop, const std::vector<dcs::Root>& roots,
                       const std::set<std::string>& excluded_aircraft,
                       const std::set<std::int64_t>& excluded_liveries, const NameClaims& claims,
                       const api::SyncPool& pool, const api::SyncLivery& livery);

  // `forget`: drops the managed records and conflicts of a pool livery and deletes the
  // markers of its folders, leaving every other file in place. When it managed a folder, the
  // progress is told that the livery was removed from the pool.
  void Forget(const api::SyncPool& pool, const api::SyncLivery& livery);

  // Records (or rewords) the conflict of a pool livery.
  void addConflict(std::int64_t pool_id, const std::string& reason, const api::SyncLivery& livery);
  // Whether `folder` still matches the managed record under `key`: the record is of the
  // livery's version (a record left on an earlier version, as after a stop between the final
  // marker and the state's save, lists that version's files only), and every cached file is
  // present (links followed) with its size and modification time. Reads no content.
  bool quickCheck(const std::string& key, const std::string& folder,
                  const api::SyncLivery& livery);
  // Takes over a foreign folder that holds exactly the pool's version. Writes nothing but the
  // marker.
  Adoption adoptIdentical(const dcs::Root& root, const std::string& folder,
                             const api::SyncPool& pool, const api::SyncLivery& livery,
                             const std::string& key);

 private:
  // Whether `folder` (as `info`, read without following a link), which carries no marker of
  // the agent's, is something of the user's: anything but a real folder of the agent's own (a
  // file or a link in its place, or a folder with content).
  bool usersFolder(const std::string& folder, const platform::FileInfo& info);
  // Whether a folder of `livery` in one of `roots` is the user's.
  bool inUsersFolder(const std::vector<dcs::Root>& roots, const api::SyncLivery& livery);

  state::State& st_;
  platform::FileSystem& fs_;
  Log& log_;
  Progress& progress_;
  Installer& installer_;
  const std::string version_;
};

}  // namespace crv::sync
