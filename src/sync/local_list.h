#pragma once

// The user's livery folders as the control page lists them, kept between calls. Each open page
// asks every few seconds; scanning reads every livery folder and its marker, so the list is
// scanned again only when something may have changed it: the caller says so (a cycle ended, a
// DCS folder was switched on or off), or a cheap look at the folders differs from the last
// one. That look lists the Liveries folders and their aircraft folders only: the names of the
// livery folders and their modification times (which change when a file is added to or removed
// from one, a marker included).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "dcs/livery.h"
#include "dcs/roots.h"
#include "platform/fs.h"

namespace crv::sync {

class LocalList {
 public:
  explicit LocalList(platform::FileSystem& fs) : fs_(fs) {}

  // The livery folders of `roots`, in their order (dcs::Scan of each): the kept list while the
  // look at the folders is the same as when it was made and nothing was invalidated since.
  // Safe to call from several threads; no lock is held while the folders are read.
  Result<std::vector<dcs::Livery>> Get(const std::vector<dcs::Root>& roots) CRV_EXCLUDES(mu_);
  // The next Get scans again.
  void Invalidate() CRV_EXCLUDES(mu_);

 private:
  // The cheap look at the folders, as one text.
  std::string look(const std::vector<dcs::Root>& roots);

  platform::FileSystem& fs_;
  std::mutex mu_;
  std::uint64_t generation_ CRV_GUARDED_BY(mu_) = 0;  // counts invalidations
  bool kept_ CRV_GUARDED_BY(mu_) = false;
  std::string look_ CRV_GUARDED_BY(mu_);
  std::vector<dcs::Livery> list_ CRV_GUARDED_BY(mu_);
};

}  // namespace crv::sync
