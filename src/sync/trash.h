#pragma once

// The dated trash: the agent never deletes a file it found in a livery folder. Whatever an
// install replaces or clears away is moved to
//   <trash>/<YYYY-MM-DD>/<Variant>/<aircraft>/<livery>/<relative path>
// (the local date of the move), and whole days are removed once they are older than 14 days.
// Only the engine's sync task uses it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "dcs/roots.h"
#include "platform/fs.h"

namespace crv::sync {

class Trash {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The trash folder `dir` (the agent directory joined with "trash"), created when first used.
  // `now` is the clock for dates and times (the system clock outside tests).
  Trash(platform::FileSystem& fs, std::string dir, Clock now = std::chrono::system_clock::now);

  const std::string& dir() const { return dir_; }

  // trashFile: moves the entry at `entry` (a file, a folder with its content, or a link as
  // itself) to its dated place for `root`, `aircraft`, `name` and `rel` (the path inside the
  // livery folder, "/" between elements). A name already taken gets a dot and the local time
  // as HHMMSS appended, and when that is taken too, a further ".2", ".3", ...: an earlier
  // trashed entry is never replaced. When the rename fails (the trash on another volume), a
  // regular file is copied and then deleted; any other entry stays and the rename's failure is
  // returned. When the copy or the deletion fails, the entry stays where it was and the trash
  // keeps nothing of it.
  Result<> Move(const dcs::Root& root, const std::string& aircraft, const std::string& name,
                const std::string& rel, const std::string& entry);

  // pruneTrash: removes every day folder (or file) named by a valid date YYYY-MM-DD whose
  // midnight UTC lies more than 14 days back, with everything below it and links removed as
  // links. Other names are left alone; failures are ignored.
  void Prune();

  // Removes every day of the trash (entries named by a valid date), whatever its age, at the
  // user's request; other names are left alone. Returns the first failure after trying all.
  Result<> Empty();
  // The folder of `day` when it is exactly the name of one of the trash's own days; nullopt
  // for anything else ("..", a path, a day the trash does not hold).
  std::optional<std::string> DayFolder(const std::string& day) const;

 private:
  // A name under which nothing exists yet, starting from `target`.
  std::string freeName(const std::string& target);

  platform::FileSystem& fs_;
  const std::string dir_;
  const Clock now_;
};

// Copies a file's bytes into `target`, which must not exist yet (created as an ordinary
// read-write file). On a failed copy the target is removed again. The source is closed on
// every path.
Result<> copyFileExcl(platform::FileSystem& fs, const std::string& source,
                      const std::string& target);
// Creates the missing parent folders of `target`, then copyFileExcl.
Result<> copyFile(platform::FileSystem& fs, const std::string& source, const std::string& target);

// Whether `name` is a whole calendar date written YYYY-MM-DD; its midnight UTC when it is.
std::optional<std::chrono::system_clock::time_point> parseDayName(const std::string& name);

}  // namespace crv::sync
