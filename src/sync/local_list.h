#pragma once

// The user's livery folders as the control page lists them, kept between calls. Each open page
// asks every few seconds; reading a livery folder means listing it and reading its marker, so
// a folder is read again only when something may have changed it: the caller says so (a DCS
// folder was switched on or off: every folder is read again; a cycle ended: the folders
// changed since it began are read again at once), or a cheap look at the folders shows that
// it changed. That look lists the Liveries folders and their aircraft folders only: the names
// of the livery folders and their modification times (which change when a file is added to or
// removed from one, a marker included). While a sync fills the folders, only the ones it
// touched are read.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "dcs/livery.h"
#include "dcs/roots.h"
#include "platform/fs.h"

namespace crv::sync {

// A list shared by every caller that got it; it never changes once made.
using LiveryList = std::shared_ptr<const std::vector<dcs::Livery>>;

class LocalList {
 public:
  explicit LocalList(platform::FileSystem& fs) : fs_(fs) {}

  // The livery folders of `roots`, in their order, as dcs::Scan of each gives them: the kept
  // list while the look at the folders is the same as when it was made and nothing was
  // invalidated since; otherwise the folders that changed are read again.
  // Safe to call from several threads; no lock is held while the folders are read. The kept
  // list is handed out shared rather than copied: a page asks often, and it can be long.
  Result<LiveryList> Get(const std::vector<dcs::Root>& roots) CRV_EXCLUDES(mu_);
  // The next Get reads every folder again.
  void Invalidate() CRV_EXCLUDES(mu_);
  // Reads again, now, every livery folder whose modification time is not older than
  // `since_ns` (nanoseconds since 1970, less kCoarseTimes), and keeps the list. For the end of
  // a cycle: what it installed, adopted or forgot is then listed for certain, even where a
  // file system that keeps coarse times showed a folder changed twice within one tick, while
  // the folders it did not touch are not read and the pages that ask meanwhile get the kept
  // list. A failed look leaves the kept list as it was.
  void Refresh(const std::vector<dcs::Root>& roots, std::int64_t since_ns) CRV_EXCLUDES(mu_);

  // How far a folder's recorded time may lie before the change that set it: FAT keeps times
  // in steps of 2 seconds.
  static constexpr std::chrono::nanoseconds kCoarseTimes = std::chrono::seconds(2);

 private:
  // A livery folder as the look saw it, and what reading it gave (nothing: not a livery).
  struct Folder {
    std::int64_t mtime_ns = 0;
    std::optional<dcs::Livery> livery;
  };
  // The readings by path. A kept map never changes: a reading makes a new one, so that taking
  // the kept one costs no copy.
  using Folders = std::map<std::string, std::shared_ptr<const Folder>>;
  // One folder in an aircraft folder, as the look lists it.
  struct Seen {
    const dcs::Root* root = nullptr;
    std::string aircraft;
    std::string name;
    bool folder = false;
    std::int64_t mtime_ns = 0;
  };
  // The cheap look at the folders: every entry of every aircraft folder, in the order Scan
  // reads them, and the same as one text. Fails as Scan does when a Liveries folder that
  // exists cannot be listed.
  Result<std::vector<Seen>> look(const std::vector<dcs::Root>& roots, std::string& text);
  // Reads the folders of `seen` that changed since the kept reading, and those with a time
  // from `reread_from` on, and keeps the list unless an invalidation came meanwhile. Without
  // `reread_from` the kept list is taken when `text` is the kept look.
  LiveryList read(const std::vector<Seen>& seen, std::string text,
                  std::optional<std::int64_t> reread_from) CRV_EXCLUDES(mu_);

  platform::FileSystem& fs_;
  std::mutex mu_;
  std::uint64_t generation_ CRV_GUARDED_BY(mu_) = 0;  // counts invalidations
  bool kept_ CRV_GUARDED_BY(mu_) = false;
  std::string look_ CRV_GUARDED_BY(mu_);
  LiveryList list_ CRV_GUARDED_BY(mu_);
  // By path; none after Invalidate.
  std::shared_ptr<const Folders> folders_ CRV_GUARDED_BY(mu_);
};

}  // namespace crv::sync
