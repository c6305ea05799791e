#pragma once

// Installing one version of a pool livery into one livery folder of one DCS folder. The whole
// file list is checked before anything is written; files that already have the right content
// stay; every missing content is fetched once into a staging folder and verified; then the
// folder is claimed with a provisional marker and the files are placed one at a time, each
// replaced file moved to the trash; what the version does not have goes to the trash too.
// Only when all of that succeeded is the final marker written, the folder recorded as managed
// and the download reported.
//
// There is no whole-folder swap and no rollback: an interrupted install leaves the provisional
// marker and a mix of old and new files (the replaced ones in the trash), and the next attempt
// completes it, keeping what is already right.

#include <cstdint>
#include <stop_token>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "base/error.h"
#include "dcs/roots.h"
#include "platform/fs.h"
#include "state/state.h"
#include "sync/log.h"
#include "sync/progress.h"
#include "sync/trash.h"

namespace crv::sync {

class Installer {
 public:
  // `agent_dir` holds the staging folders; `agent_version` goes into markers.
  Installer(const api::Client& api, state::State& st, platform::FileSystem& fs, Log& log,
            Progress& progress, Trash& trash, std::string agent_dir, std::string agent_version);

  // `download`: brings `folder` (built by LiveryPath for `root`) to the version of `livery`.
  // Failures the user has to resolve on disk are marked IsConflict; every other failure is
  // ordinary and left for the next cycle. Logs only its two finishing messages. Holds the
  // state lock only for the managed-record look-up and the final update.
  Result<> Install(std::stop_token stop, const dcs::Root& root, const api::SyncPool& pool,
                   const api::SyncLivery& livery, const std::string& folder);

  // The staging folder of a livery in a root: <agent dir>/staging/<Variant>/<aircraft>/<name>.
  std::string stagingDir(const dcs::Root& root, const api::SyncLivery& livery) const;

  // Removes staging folders of installs that never finished and were not tried again for 14
  // days (their livery was withdrawn or moved). Failures are ignored.
  void PruneStaging(std::chrono::system_clock::time_point now);

 private:
  const api::Client& api_;
  state::State& st_;
  platform::FileSystem& fs_;
  Log& log_;
  Progress& progress_;
  Trash& trash_;
  const std::string agent_dir_;
  const std::string version_;
};

}  // namespace crv::sync
