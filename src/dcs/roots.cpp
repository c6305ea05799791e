/*
 * Finds the user folders on disk and turns them into one sorted list without repeats.
 * DiscoverAllRoots picks the Saved Games folder, collects its variant folders, then the extra
 * ones, and hands both to mergeRoots; DiscoverRoots filters that result. Path work in the helpers
 * goes through a PathRules table, so the same code runs with Windows or POSIX rules on any system,
 * while discovery itself uses the native table.
 */
#include "dcs/roots.h"

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/posixpath.h"
#include "base/winpath.h"
#include "platform/host.h"
#include "platform/known_folders.h"

namespace crv::dcs {
namespace {

// The join wrappers give each path library the two-argument form that the function pointer in
// PathRules needs.
std::string NativeJoin(std::string_view dir, std::string_view name) {
  return base::path::Join(dir, name);
}
std::string WinJoin(std::string_view dir, std::string_view name) {
  return base::winpath::Join({dir, name});
}
std::string PosixJoin(std::string_view dir, std::string_view name) {
  return base::posixpath::Join({dir, name});
}

// Drops trailing separators, then the volume name, then all up to the last separator.
// "E:\DCS.server" becomes "\DCS.server" and then "DCS.server"; "E:\" shrinks to "E:", which is all
// volume, so the lone separator is returned.
std::string WinBase(std::string_view p) {
  while (!p.empty() && base::winpath::IsSeparator(p.back())) p.remove_suffix(1);
  // remove_prefix past the end of the view is undefined, hence the cap.
  p.remove_prefix(std::min(p.size(), base::winpath::VolumeNameLength(p)));
  std::size_t i = p.size();
  while (i > 0 && !base::winpath::IsSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  return p.empty() ? "\\" : std::string(p);
}

// "/games/DCS/" gives "DCS"; "/" is emptied by the loop and gives "/".
std::string PosixBase(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? "/" : std::string(p);
}

std::string NativeBase(std::string_view p) { return base::path::Base(p); }

// The dot belongs to the prefix, so "DCSx" and "DCS World" do not match, while a bare "DCS." does.
bool IsVariantName(std::string_view name) { return name == "DCS" || name.starts_with("DCS."); }

}  // namespace

// The tables are filled by position. Clean, Base and DirKey share one function type, so a mix-up
// among them would compile.
const PathRules kNativePathRules = {base::path::Clean, NativeJoin, NativeBase, base::path::DirKey};
const PathRules kWindowsPathRules = {base::winpath::Clean, WinJoin, WinBase, base::winpath::DirKey};
const PathRules kPosixPathRules = {base::posixpath::Clean, PosixJoin, PosixBase,
                                   base::posixpath::DirKey};

std::string DirKey(std::string_view path) { return base::path::DirKey(path); }

Root variantRoot(const std::string& saved_games, const std::string& name, const PathRules& rules) {
  Root root;
  root.Variant = name;
  root.Path = rules.Join(saved_games, name);
  root.Liveries = rules.Join(root.Path, "Liveries");
  return root;
}

Root extraRoot(const std::string& clean, const PathRules& rules) {
  Root root;
  root.Variant = rules.Base(clean);
  root.Path = clean;
  root.Liveries = rules.Join(clean, "Liveries");
  return root;
}

std::vector<RootInfo> mergeRoots(const std::vector<Root>& roots,
                                 const std::vector<std::string>& disabled, const PathRules& rules) {
  std::set<std::string> off;
  // Goes through the same key as the roots, so a disabled path matches in another spelling too.
  for (const std::string& d : disabled) off.insert(rules.DirKey(d));
  std::set<std::string> seen;
  std::vector<RootInfo> out;
  for (const Root& root : roots) {
    std::string key = rules.DirKey(root.Path);
    // The first root with a key wins, so the order of `roots` decides which spelling and Variant
    // are kept.
    if (!seen.insert(key).second) continue;
    RootInfo info;
    static_cast<Root&>(info) = root;
    info.Enabled = !off.contains(key);
    out.push_back(std::move(info));
  }
  // Stable, so folders in different places that share a Variant keep their input order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RootInfo& a, const RootInfo& b) { return a.Variant < b.Variant; });
  return out;
}

Result<std::string> knownSavedGames() { return platform::KnownSavedGames(); }

Result<std::string> pickSavedGames(const std::optional<std::string>& env,
                                   const std::function<Result<std::string>()>& known,
                                   const std::string& home, const PathRules& rules) {
  if (env && !env->empty()) return *env;
  // A failed lookup and an empty answer both fall through to the home folder; the lookup's own
  // error is dropped.
  if (auto k = known(); k && !k->empty()) return *k;
  if (home.empty()) {
    return Fail(std::string("environment variable ") + platform::kHomeVariable +
                " is not defined; cannot locate the Saved Games folder");
  }
  return rules.Join(home, "Saved Games");
}

Result<std::string> savedGamesDir() {
  return pickSavedGames(platform::GetEnv("CRV_SAVED_GAMES"), knownSavedGames, platform::HomeDir(),
                        kNativePathRules);
}

Result<std::vector<RootInfo>> DiscoverAllRoots(const std::vector<std::string>& extra,
                                               const std::vector<std::string>& disabled,
                                               platform::FileSystem& fs) {
  auto saved_games = savedGamesDir();
  if (!saved_games) return Fail(saved_games.error());

  std::vector<Root> roots;
  // A Saved Games folder that cannot be listed (most often: it does not exist) has no roots.
  if (auto entries = fs.ReadDir(*saved_games)) {
    for (const platform::DirEntry& e : *entries) {
      // Only a real folder counts; a link or junction does not, whatever it points to.
      if (e.info.kind == platform::FileKind::kDirectory && IsVariantName(e.name)) {
        roots.push_back(variantRoot(*saved_games, e.name, kNativePathRules));
      }
    }
  }
  for (const std::string& path : extra) {
    // Cleaned before use, because extraRoot stores this text as the root's Path.
    const std::string clean = base::path::Clean(path);
    // A path that is missing or names a file is skipped without an error, so one stale entry does
    // not stop discovery.
    auto info = fs.Stat(clean);
    if (info && info->kind == platform::FileKind::kDirectory) {
      roots.push_back(extraRoot(clean, kNativePathRules));
    }
  }
  return mergeRoots(roots, disabled, kNativePathRules);
}


Result<std::vector<Root>> DiscoverRoots(const std::vector<std::string>& extra,
                                        const std::vector<std::string>& disabled,
                                        platform::FileSystem& fs) {
  auto all = DiscoverAllRoots(extra, disabled, fs);
  if (!all) return Fail(all.error());
  std::vector<Root> roots;
  for (const RootInfo& info : *all) {
    // The cast copies only the Root part and leaves the switch behind.
    if (info.Enabled) roots.push_back(static_cast<const Root&>(info));
  }
  return roots;
}


}  // namespace crv::dcs
