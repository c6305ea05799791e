/*
 * Compares one pool livery with what the disk and the agent's state hold, and acts on the
 * difference. Reconcile first settles exclusions, bad names and name claims, then goes through the
 * DCS folders and uses each folder's marker to choose between skipping, adopting and installing. A
 * folder counts as current only when its marker and its managed record both match the livery;
 * adopting writes both, and Forget takes both away. The state is shared, so its lock is held only
 * in short blocks that read or change it, and the file system is called outside them.
 */
#include "sync/reconciler.h"

#include <optional>

#include "base/format.h"
#include "base/path.h"
#include "dcs/livery.h"
#include "dcs/marker.h"
#include "dcs/names.h"
#include "manifest/manifest.h"
#include "sync/conflict_error.h"
#include "sync/guards.h"
#include "sync/held_files.h"
#include "sync/managed.h"

namespace crv::sync {
namespace {

constexpr char kInvalidNameReason[] = "server sent an invalid aircraft/livery name";

std::string DiffersReason(const std::string& variant) {
  return "your " + variant +
         " folder already has a livery with this name that differs from the pool's copy. Rename "
         "or delete that folder and the pool version will be installed there";
}

std::string UncheckedReason(const std::string& variant, const std::string& why) {
  return "your " + variant +
         " folder already has a livery with this name and the agent could not check it (" + why +
         "). Nothing was touched";
}

// Every way of not finishing the check ends here, so a folder that could not be read is never
// reported as one that differs.
Adoption Unchecked(std::string why) { return Adoption{Adoption::kUnchecked, std::move(why)}; }

}  // namespace

std::string_view stateWord(LiveryState state) {
  switch (state) {
    case LiveryState::kInstalled: return "installed";
    case LiveryState::kPending: return "pending";
    case LiveryState::kConflict: return "conflict";
    case LiveryState::kExcluded: return "excluded";
  }
  // Reached only by a value outside the four enumerators; the switch has no default.
  return "pending";
}

// Everything but the version string is kept by reference, so the state, file system, log, progress
// and installer must outlive the reconciler.
Reconciler::Reconciler(state::State& st, platform::FileSystem& fs, Log& log, Progress& progress,
                       Installer& installer, std::string agent_version)
    : st_(st), fs_(fs), log_(log), progress_(progress), installer_(installer),
      version_(std::move(agent_version)) {}

Reconciled Reconciler::Reconcile(std::stop_token stop, const std::vector<dcs::Root>& roots,
                                 const std::set<std::string>& excluded_aircraft,
                                 const std::set<std::int64_t>& excluded_liveries,
                                 const NameClaims& claims, const api::SyncPool& pool,
                                 const api::SyncLivery& livery) {
  // Exclusion comes before the name check, so an excluded livery never raises a conflict, even
  // with an invalid name. The set holds folded names, hence NameKey on the aircraft.
  if (excluded_aircraft.contains(dcs::NameKey(livery.Aircraft)) ||
      excluded_liveries.contains(livery.ID)) {
    return {LiveryState::kExcluded, 0};
  }
  if (!dcs::ValidName(livery.Aircraft) || !dcs::ValidName(livery.Name)) {
    addConflict(pool.PoolID, kInvalidNameReason, livery);
    return {LiveryState::kConflict, 0};
  }
  // Path and hash are copied out under the lock, because the share found belongs to the state and
  // is needed long after the lock is released.
  std::optional<std::string> share_folder;
  std::string share_hash;
  {
    std::lock_guard lock(st_);
    if (const state::Share* s = st_.FindShare(pool.PoolID, livery.Aircraft, livery.Name)) {
      share_folder = base::path::Clean(s->Path);
      share_hash = s->LastHash;
    }
  }
  const NameClaims::Verdict claim = claims.Of(pool.PoolID, livery);
  // These two verdicts end the work before any folder is looked at; kOwnElsewhere is handled
  // further down, after the check on the user's own share.
  if (claim == NameClaims::Verdict::kCaseTwin || claim == NameClaims::Verdict::kElsewhere) {
    addConflict(pool.PoolID, NameClaims::Reason(claim), livery);
    return {LiveryState::kConflict, 0};
  }
  // The user's own livery is publishing's until the service holds what the folder holds.
  if (livery.OwnedByMe && share_folder && share_hash != livery.ManifestHash) return {LiveryState::kPending, 0};
  // Shared into an earlier pool as well: that pool's livery fills the DCS folders.
  if (claim == NameClaims::Verdict::kOwnElsewhere) {
    return {LiveryState::kInstalled, livery.VersionID, inUsersFolder(roots, livery)};
  }

  bool failed = false;
  bool users_folder = false;
  std::optional<Event> arrival;
  std::optional<std::string> failure;
  std::optional<std::string> waits;  // why an install waits for the game
  bool staged = false;               // contents were left in staging for a later DCS folder
  for (const dcs::Root& root : roots) {
    // Compared by address, which works only because root is a reference into the vector; a copy
    // would never be equal to the last element.
    const bool last_folder = &root == &roots.back();
    auto folder = dcs::LiveryPath(root, livery.Aircraft, livery.Name);
    if (!folder) {
      addConflict(pool.PoolID, kInvalidNameReason, livery);
      return {LiveryState::kConflict, 0};
    }
    // The folder the user shares from is the source of this livery, so it is neither checked nor
    // installed over.
    if (share_folder && sameDir(fs_, *folder, *share_folder)) continue;

    const std::string key = state::Key(root.Path, livery.Aircraft, livery.Name);
    const std::optional<dcs::Marker> marker = dcs::ReadMarker(*folder, fs_);
    auto info = fs_.Lstat(*folder);
    // A folder that does not exist is not foreign and goes on to the install. Something without a
    // marker is foreign only when usersFolder says it is the user's.
    const bool foreign = info && !marker && usersFolder(*folder, *info);
    if (foreign && livery.OwnedByMe) {
      users_folder = true;  // the user's own source, shared from here or not: left as it is
      continue;
    }
    if (foreign) {
      const Adoption adopted = adoptIdentical(root, *folder, pool, livery, key);
      if (adopted.outcome == Adoption::kAdopted) {
        log_.Printf("adopted {}/{} in {}: identical to pool version {}", livery.Aircraft,
                    livery.Name, root.Variant, livery.VersionNo);
        continue;
      }
      addConflict(pool.PoolID,
                  adopted.outcome == Adoption::kDiffers
                      ? DiffersReason(root.Variant)
                      : UncheckedReason(root.Variant, adopted.why),
                  livery);
      // A conflict in one DCS folder settles the state for the whole livery, and the folders after
      // it are not visited in this run.
      return {LiveryState::kConflict, 0};
    }
    // The marker alone is not enough: a file deleted from a folder whose marker still matches
    // makes quickCheck false, and the install then repairs it.
    const bool up_to_date = info && marker && marker->VersionID == livery.VersionID &&
                            marker->ManifestHash == livery.ManifestHash &&
                            quickCheck(key, *folder, livery);
    if (up_to_date) continue;

    progress_.SetActivity("downloading " + livery.Aircraft + "/" + livery.Name + " (" +
                          root.Variant + ")");
    if (auto r = installer_.Install(stop, root, pool, livery, *folder, last_folder); r) {
      log_.Printf("installed {}/{} v{} into {}", livery.Aircraft, livery.Name, livery.VersionNo,
                  root.Variant);
      // Follows the latest successful install. With two folders, installing the first sets it, and
      // it stays set if the second is already current, so the staging is dropped after the loop.
      // Installing into the second as well clears it, since that call was told it was the last.
      staged = !last_folder;
      // A folder that held this version already was repaired: nothing new arrived. One that
      // held an earlier version was updated.
      const bool repaired = marker && marker->VersionID == livery.VersionID;
      // A marker with version 0 names no earlier version, so an install over it is told as
      // installed, not updated.
      const bool update = marker && marker->VersionID != 0 && !repaired;
      // An update outranks a first install: if the first folder was new and the second held an
      // older version, the single event says updated. A later first install does not replace an
      // event already chosen.
      if (!repaired && (!arrival || update)) {
        arrival = poolEvent(update ? EventKind::kUpdated : EventKind::kInstalled, pool, livery);
      }
    } else if (r.error().Is(kWaitsForGame)) {
      log_.Printf("{}/{} v{} waits for DCS to close before it goes into {}: {}", livery.Aircraft,
                  livery.Name, livery.VersionNo, root.Variant, r.error());
      if (!waits) waits = r.error().text();
    } else {
      log_.Printf("download {}/{} into {} failed: {}", livery.Aircraft, livery.Name, root.Variant,
                  r.error());
      // Only errors that count as conflicts stop the loop; after others the remaining folders
      // still get their attempt, and the first reason is the one told.
      if (IsConflict(r.error())) {
        addConflict(pool.PoolID, r.error().text(), livery);
        return {LiveryState::kConflict, 0};
      }
      failed = true;
      if (!failure) failure = r.error().text();
    }
  }
  // One event per livery however many DCS folders it went into; a failure is told after the
  // arrival, so that it stays the livery's standing.
  if (arrival) progress_.Record(std::move(*arrival));
  if (failure || waits) {
    // A failure is the livery's standing before a wait: waiting alone will not mend it.
    Event e = poolEvent(failure ? EventKind::kFailed : EventKind::kWaiting, pool, livery);
    e.reason = failure ? *failure : *waits;
    progress_.Record(std::move(e));
  }
  // What waits keeps its contents in staging until the game ends; what failed keeps them for
  // the next attempt.
  if (!failed && !waits && staged) installer_.DropStaging(livery);
  // With no DCS folders the loop does nothing and nothing fails, so the empty list is tested here
  // to keep the livery from being reported as installed.
  if (!failed && !waits && !roots.empty()) {
    return {LiveryState::kInstalled, livery.VersionID, users_folder};
  }
  return {LiveryState::kPending, 0, users_folder};
}

// Drops the records first, under the lock, then works from the returned copies to find the folders
// whose markers must go.
void Reconciler::Forget(const api::SyncPool& pool, const api::SyncLivery& livery) {
  const std::int64_t pool_id = pool.PoolID;
  struct Noted {
    std::string root;
    std::string folder;
  };
  std::vector<Noted> markers;
  std::vector<state::Managed> forgotten;
  {
    std::lock_guard lock(st_);
    forgotten = st_.ForgetLivery(pool_id, livery.ID);
  }
  for (const state::Managed& m : forgotten) {
    // The root is rebuilt from the record, since no list of enabled folders is passed in; a folder
    // that is no longer enabled is therefore handled too.
    dcs::Root root;
    root.Variant = base::path::Base(m.RootPath);
    root.Path = m.RootPath;
    root.Liveries = base::path::Join(m.RootPath, "Liveries");
    // The path comes from stored names, so it must be valid and lie inside the Liveries folder
    // before anything there is deleted.
    if (auto folder = dcs::LiveryPath(root, m.Aircraft, m.Name);
        folder && insideDir(root.Liveries, *folder)) {
      markers.push_back(Noted{root.Path, *folder});
    }
  }
  for (const Noted& n : markers) {
    // The marker is deleted only where no link on the way could redirect the deletion.
    if (assertNoLinks(fs_, n.root, n.folder)) {
      // The result is dropped on purpose: the record is already gone, and a marker that cannot be
      // removed does not stop the other folders.
      static_cast<void>(fs_.RemoveFile(base::path::Join(n.folder, dcs::kMarkerFile)));
    }
    log_.Printf("{}/{} is no longer shared in pool {}; leaving files in place", livery.Aircraft,
                livery.Name, pool_id);
  }
  if (!forgotten.empty()) progress_.Record(poolEvent(EventKind::kRemoved, pool, livery));
}

void Reconciler::addConflict(std::int64_t pool_id, const std::string& reason,
                             const api::SyncLivery& livery) {
  // Takes the state lock itself; Reconcile calls it only where it holds none.
  std::lock_guard lock(st_);
  st_.AddConflict(state::Conflict{pool_id, livery.ID, livery.Aircraft, livery.Name, reason, 0});
}

bool Reconciler::usersFolder(const std::string& folder, const platform::FileInfo& info) {
  // The kind is tested first, so a file or link in the folder's place counts as the user's without
  // ownedOrEmpty looking inside it.
  return info.kind != platform::FileKind::kDirectory || !ownedOrEmpty(fs_, folder);
}

bool Reconciler::inUsersFolder(const std::vector<dcs::Root>& roots,
                               const api::SyncLivery& livery) {
  for (const dcs::Root& root : roots) {
    auto folder = dcs::LiveryPath(root, livery.Aircraft, livery.Name);
    // A folder with a marker is the agent's, so it is passed over, as is a name that gives no
    // valid path.
    if (!folder || dcs::ReadMarker(*folder, fs_)) continue;
    if (auto info = fs_.Lstat(*folder); info && usersFolder(*folder, *info)) return true;
  }
  return false;
}

bool Reconciler::quickCheck(const std::string& key, const std::string& folder,
                            const api::SyncLivery& livery) {
  // What the look needs of each recorded file, copied out so that no lock is held while the
  // files are looked at.
  struct Seen {
    std::string path;
    std::int64_t size;
    std::optional<std::int64_t> mtime;
  };
  std::vector<Seen> files;
  {
    std::lock_guard lock(st_);
    auto it = st_.Managed.find(key);
    if (it == st_.Managed.end()) return false;
    const state::Managed& m = it->second;
    if (m.VersionID != livery.VersionID || m.ManifestHash != livery.ManifestHash) return false;
    // A record without a file list leaves nothing to compare, so matching version and hash are
    // enough.
    if (!m.Files) return true;
    files.reserve(m.Files->size());
    for (const auto& [rel, f] : *m.Files) files.push_back(Seen{rel, f.Size, f.ModTime});
  }
  // The recorded paths are the clean relative paths the install wrote, so they are joined to
  // the folder without cleaning each one again.
  std::string path = base::path::Clean(folder);
  path.push_back(base::path::kSeparator);
  const std::size_t base_size = path.size();
  for (const Seen& f : files) {
    // One buffer serves every file: it is cut back to the folder and its separator, then the next
    // relative path is added. Without the cut, each path would be appended to the one before.
    path.resize(base_size);
    path += base::path::FromSlash(f.path);
    auto info = fs_.Stat(path);
    if (!info || info->size != f.size || f.mtime != info->mtime_ns) return false;
  }
  return true;
}

Adoption Reconciler::adoptIdentical(const dcs::Root& root, const std::string& folder,
                                    const api::SyncPool& pool, const api::SyncLivery& livery,
                                    const std::string& key) {
  if (livery.ManifestHash.empty()) return Unchecked("no manifest hash from the server");
  // Checked before the walk and the hashing, so that neither the reading nor the marker written
  // later goes through a link to somewhere else.
  if (!assertNoLinks(fs_, root.Path, folder)) return Unchecked("a folder on the way to it is a link or junction");

  std::optional<std::string> problem;
  auto visit = [&](const platform::WalkEntry& e) -> Result<platform::WalkAction> {
    if (e.depth == 0) return platform::WalkAction::kContinue;
    if (platform::IsReparsePoint(e.info)) problem = "it contains a link or junction";
    else if (e.info.kind != platform::FileKind::kDirectory &&
             e.info.kind != platform::FileKind::kRegular) {
      problem = "it contains something that is not a plain file";
    }
    // Failing here makes the walk fail, and problem keeps the wording that the caller puts into
    // the conflict.
    if (problem) return Fail(*problem);
    return platform::WalkAction::kContinue;
  };
  auto unreadable = [&](const std::string&, const Error& e) -> Result<> {
    problem = "an entry could not be read";
    return Fail(e);
  };
  if (auto walked = platform::Walk(fs_, folder, visit, unreadable); !walked) {
    return Unchecked(problem ? *problem : "it could not be read");
  }
  auto built = manifest::Build(folder, nullptr, fs_);
  if (!built) return Unchecked("it could not be read");
  if (built->Hash() != livery.ManifestHash) return Adoption{Adoption::kDiffers, ""};
  // The marker is written before the record is stored, so a failed write leaves no record of a
  // folder that was not taken over.
  if (!dcs::WriteMarker(folder, pool.PoolID, livery.ID, livery.VersionID, livery.ManifestHash,
                        version_, fs_)) {
    return Unchecked("the marker file could not be written");
  }
  // These entries become the record's file list, which quickCheck compares with the disk on later
  // runs.
  manifest::Cache files;
  for (const manifest::File& f : built->Files) files[f.Path] = f;
  std::lock_guard lock(st_);
  st_.StoreManaged(key, managedRecord(pool, livery, root, std::move(files)));
  return Adoption{Adoption::kAdopted, ""};
}

}  // namespace crv::sync
