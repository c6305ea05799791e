#pragma once

// Installing one version of a pool livery into one livery folder of one DCS folder. The whole
// file list is checked before anything is written; files that already have the right content
// stay; every missing content is fetched once into a staging folder and verified; every file
// the install would replace or move away is checked to be free (the game holds the ones it has
// loaded); then the folder is claimed with a provisional marker and the files are placed one at
// a time, each replaced file moved to the trash; what the version does not have goes to the
// trash too. Only when all of that succeeded is the final marker written, the folder recorded
// as managed and the download reported.
//
// The staging folder belongs to the livery, not to a DCS folder: what was fetched for one DCS
// folder serves the others in the same cycle, and a version that waits for the game keeps its
// verified contents there until it can be placed.
//
// There is no whole-folder swap and no rollback: an interrupted install leaves the provisional
// marker and a mix of old and new files (the replaced ones in the trash), and the next attempt
// completes it, keeping what is already right: the files it placed are known by their size and
// time, so they are not read again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/error.h"
#include "dcs/roots.h"
#include "manifest/file.h"
#include "platform/fs.h"
#include "state/state.h"
#include "sync/download_pool.h"
#include "sync/held_files.h"
#include "sync/log.h"
#include "sync/progress.h"
#include "sync/trash.h"

namespace crv::sync {

class Installer {
 public:
  // `agent_dir` holds the staging folders; `agent_version` goes into markers; `held` tells
  // whether the files to change are free.
  Installer(const api::Client& api, state::State& st, platform::FileSystem& fs, Log& log,
            Progress& progress, Trash& trash, const HeldFiles& held, std::string agent_dir,
            std::string agent_version);

  // `download`: brings `folder` (built by LiveryPath for `root`) to the version of `livery`.
  // Failures the user has to resolve on disk are marked IsConflict; a file held while the game
  // runs gives kWaitsForGame with nothing in the folder changed; every other failure is
  // ordinary and left for the next cycle. Logs only its two finishing messages. Holds the
  // state lock only for the managed-record look-up and the final update. `last_folder`: no
  // other DCS folder of this cycle needs the staged contents, so they may be moved into place
  // and the staging folder removed; otherwise they are copied and stay (see DropStaging).
  Result<> Install(std::stop_token stop, const dcs::Root& root, const api::SyncPool& pool,
                   const api::SyncLivery& livery, const std::string& folder,
                   bool last_folder = true);

  // The cycle's download pool, which may hold the file lists and contents of liveries
  // fetched ahead; null outside a cycle, when each install fetches over a connection of its
  // own. The pool must outlive its use here.
  void UseDownloads(DownloadPool* pool) { downloads_ = pool; }

  // Removes the staging folder of `livery` (and its aircraft folder once empty), once every
  // DCS folder has its version.
  void DropStaging(const api::SyncLivery& livery);

  // The staging folder of a livery: <agent dir>/staging/<aircraft>/<name>.
  std::string stagingDir(const api::SyncLivery& livery) const;

  // Removes staging folders of installs that never finished and were not tried again for 14
  // days (their livery was withdrawn or moved). Failures are ignored.
  void PruneStaging(std::chrono::system_clock::time_point now);

 private:
  // An install's file list as checked before anything is written, and what of it can stay.
  struct Plan {
    std::vector<api::VersionFile> files;
    std::vector<std::string> targets;  // each entry's place in the folder, in list order
    std::set<std::string> wanted;      // every path, lower-cased
    std::vector<bool> keep;            // the file in place already has the right content
    std::string key;                   // the managed record's key
    bool had_managed = false;          // a managed record existed before this install
  };
  // The contents fetched into staging, each once.
  struct Fetched {
    std::string staging;
    std::map<std::string, std::string> blobs;     // hash -> verified blob in staging
    std::map<std::string, std::size_t> last_use;  // hash -> the last entry that places it
    std::chrono::steady_clock::time_point started;
  };

  // The install's phases, in order; a failure ends the install where it is.
  // Checks before anything is written: no link on the way, a sound file list.
  Result<Plan> check(std::stop_token stop, const dcs::Root& root, const api::SyncLivery& livery,
                     const std::string& folder);
  // Marks the files already in place with the right content.
  void findKept(Plan& plan, std::int64_t version_id);
  // Fetches every missing content into staging and verifies it.
  Result<Fetched> fetch(std::stop_token stop, const api::SyncLivery& livery, const Plan& plan);
  // Whether a blob in staging is the one verified earlier, unchanged since.
  bool verifiedBefore(const std::string& blob, const std::string& hash);
  // Checks that every file the install would replace or move away is free.
  Result<> checkFree(std::stop_token stop, const std::string& folder, const Plan& plan);
  // Makes the folder if needed and writes the provisional marker.
  Result<> claim(const dcs::Root& root, const api::SyncPool& pool, const api::SyncLivery& livery,
                 const std::string& folder);
  // Places the files one at a time, each replaced file moved to the trash; adds the placed
  // files' cache records to `fresh` as it goes.
  Result<> place(const dcs::Root& root, const api::SyncLivery& livery, const std::string& folder,
                 const Plan& plan, const Fetched& fetched, bool last_folder,
                 manifest::Cache& fresh);
  // Moves what the version does not have to the trash.
  Result<> clearExtra(const dcs::Root& root, const api::SyncLivery& livery,
                      const std::string& folder, const Plan& plan);
  // Removes staging, writes the final marker, records the folder as managed and reports the
  // download.
  Result<> finish(std::stop_token stop, const dcs::Root& root, const api::SyncPool& pool,
                  const api::SyncLivery& livery, const std::string& folder, const Plan& plan,
                  const Fetched& fetched, manifest::Cache fresh, bool last_folder);

  const api::Client& api_;
  state::State& st_;
  platform::FileSystem& fs_;
  Log& log_;
  Progress& progress_;
  Trash& trash_;
  const HeldFiles& held_;
  const std::string agent_dir_;
  const std::string version_;
  DownloadPool* downloads_ = nullptr;
  // Blobs verified in staging, by path: their hash with the size and time they had then, so
  // that contents kept for a waiting install or another DCS folder are not read again.
  struct Verified {
    std::string hash;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
  };
  std::map<std::string, Verified> verified_;
  // Bytes fetched into a staging folder (by path) and not yet reported with an install.
  std::map<std::string, std::int64_t> unreported_;
  // The files an unfinished install placed, by managed-record key: the version and the cache
  // records (hash, size, time) of what is in the folder already.
  struct Placed {
    std::int64_t version_id = 0;
    manifest::Cache files;
  };
  std::map<std::string, Placed> placed_;
};

}  // namespace crv::sync
