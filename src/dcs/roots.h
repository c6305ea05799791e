#pragma once

// The DCS World user folders ("roots") on this PC: the variant folders in the Saved Games
// folder (DCS, DCS.openbeta, ...) and the folders the user added by hand. Nothing is cached;
// every call looks at the disk, and any thread may call at any time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace crv::dcs {

// One DCS user folder.
struct Root {
  std::string Variant;   // the folder's name (DCS, DCS.openbeta, ...); for an added folder the
                         // last element of its normalised path
  std::string Path;      // full path of the folder
  std::string Liveries;  // Path joined with Liveries
  friend bool operator==(const Root&, const Root&) = default;
};

// A root with its switch: Enabled is false when the user switched the folder off.
struct RootInfo : Root {
  bool Enabled = true;
  friend bool operator==(const RootInfo&, const RootInfo&) = default;
};

// The folder key: two paths with the same key name the same folder. The path is normalised
// lexically; with Windows rules it is then lower-cased (Unicode simple lower-case mapping),
// while POSIX names are case-sensitive and keep their case.
std::string DirKey(std::string_view path);

// Every root: the variant folders found in the Saved Games folder (each a real folder, not a
// link, named DCS or DCS.<suffix>, case-sensitively), then each folder of `extra` that exists
// as a folder (links followed), the first of each folder key kept, sorted by Variant in byte
// order. Enabled is false for roots whose key is the key of a path in `disabled`. Fails only
// when no Saved Games folder can be named at all (see savedGamesDir); a missing or unreadable
// one only gives fewer roots.
Result<std::vector<RootInfo>> DiscoverAllRoots(const std::vector<std::string>& extra,
                                               const std::vector<std::string>& disabled,
                                               platform::FileSystem& fs);

// The enabled roots of DiscoverAllRoots, in the same order.
Result<std::vector<Root>> DiscoverRoots(const std::vector<std::string>& extra,
                                        const std::vector<std::string>& disabled,
                                        platform::FileSystem& fs);

// The Saved Games folder, from the first rule that names one: the environment variable
// CRV_SAVED_GAMES verbatim when set and not empty; the system's known folder
// (knownSavedGames); the home folder (USERPROFILE on Windows; HOME or the password database
// elsewhere) joined with Saved Games. Fails when there is no home folder either.
Result<std::string> savedGamesDir();

// The Saved Games folder as the system knows it (platform/known_folders.h).
Result<std::string> knownSavedGames();

// The path rules discovery works with. The program uses the native ones; tests run the
// Windows rules (drive roots, backslashes, case folding) on every platform.
struct PathRules {
  std::string (*Clean)(std::string_view path);
  std::string (*Join)(std::string_view dir, std::string_view name);
  // The last element of a normalised path; the separator alone for a root such as E:\ or /.
  std::string (*Base)(std::string_view clean);
  std::string (*DirKey)(std::string_view path);
};
extern const PathRules kNativePathRules;
extern const PathRules kWindowsPathRules;
extern const PathRules kPosixPathRules;

// The rules of savedGamesDir over their sources: the value of CRV_SAVED_GAMES (none when
// unset), the known-folder lookup (asked only when needed) and the home folder ("" when
// unknown).
Result<std::string> pickSavedGames(const std::optional<std::string>& env,
                                   const std::function<Result<std::string>()>& known,
                                   const std::string& home, const PathRules& rules);
// The root for a variant folder `name` found in the Saved Games folder `saved_games`.
Root variantRoot(const std::string& saved_games, const std::string& name, const PathRules& rules);
// The root for a folder the user added by hand, at the normalised path `clean`.
Root extraRoot(const std::string& clean, const PathRules& rules);
// Keeps the first root of each folder key, marks the disabled ones and sorts by Variant.
std::vector<RootInfo> mergeRoots(const std::vector<Root>& roots,
                                 const std::vector<std::string>& disabled, const PathRules& rules);

}  // namespace crv::dcs
