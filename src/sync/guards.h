#pragma once

// Guards for every write into a folder that belongs to the user and the game, under relative
// paths that come from the service: nothing the agent writes, creates, moves or removes may
// land outside the livery folder it means, and no link, junction or other reparse point on the
// way may redirect it. Plain functions without state; any thread may call them.
//
// A refused path is always the one unsafe-path failure (IsUnsafePath recognises it through any
// wrapping); every other failure is the file system's own, unchanged. Nothing here logs.
//
// The checks narrow the window between a check and the following write but cannot close it;
// mkdirChecked therefore checks each folder again right after creating it.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace crv::sync {

extern const ErrorKind kUnsafePath;
inline constexpr char kUnsafePathText[] = "unsafe path (symlink/junction or outside livery folder)";

// The unsafe-path failure: "unsafe path (symlink/junction or outside livery folder)".
Error errUnsafePath();
inline bool IsUnsafePath(const Error& e) { return e.Is(kUnsafePath); }

// Whether `target` is `base` itself or lies below it, lexically (letter case folded in the
// Windows build).
bool insideDir(const std::string& base, const std::string& target);

// Succeeds when `target` is `base` or lies inside it and every existing folder from `base`
// down to `target` is a real folder: a link or junction, or a file, on the way (the target
// included) is refused. The walk stops with success at the first element that does not exist.
Result<> assertNoLinks(platform::FileSystem& fs, const std::string& base,
                       const std::string& target);

// What mkdirChecked created, outermost first, and how it ended. The list is filled also on
// failure, so that the caller can undo the creation with removeCreated.
struct Created {
  std::vector<std::string> dirs;
  Result<> result;
};

// Creates the missing folders from `base` (never created itself) down to `dir`, checking the
// way before and each folder again after it is made.
Created mkdirChecked(platform::FileSystem& fs, const std::string& base, const std::string& dir);

// Removes folders made by mkdirChecked, innermost first, ignoring failures (a folder that is no
// longer empty stays).
void removeCreated(platform::FileSystem& fs, const std::vector<std::string>& dirs);

// `base` joined with `rel`, a relative file path from the service with "/" between elements.
// Refused: an empty path, a backslash, a leading "/", any element that fails ValidName (so
// "", ".", "..", colons, reserved device names, trailing dots or spaces), and a link or
// junction on the way below `base`. The last element may be a link (the caller moves it away
// before writing); entries of any other kind are accepted.
Result<std::string> safeJoinOpt(platform::FileSystem& fs, const std::string& base,
                                const std::string& rel);

// Whether `dir` is missing, empty, or holds only the agent's own entries (names beginning
// with ".crv"). A folder that cannot be listed for another reason is not.
bool ownedOrEmpty(platform::FileSystem& fs, const std::string& dir);

// Whether both paths name the same folder: the same file system object when both can be
// looked up (links not followed), otherwise the same folder key.
bool sameDir(platform::FileSystem& fs, const std::string& a, const std::string& b);

}  // namespace crv::sync
