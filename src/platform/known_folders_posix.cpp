// The Saved Games folder on POSIX systems: inside the Proton or Wine prefix DCS World runs in.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/known_folders.h"

namespace crv::platform {
namespace {

constexpr char kDcsSteamAppId[] = "223750";

// A failed Stat counts as no folder, so the search moves on to its next candidate instead of
// ending with an error.
bool IsFolder(FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path);
  return info && info->kind == FileKind::kDirectory;
}

// USER wins when it is set and not empty; otherwise the password entry of the real user id is
// used. An empty result means neither gave a name.
std::string UserName() {
  if (auto user = GetEnv("USER"); user && !user->empty()) return *user;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return {};
}

// The Steam library folders: the Steam installations themselves, then the libraries their
// libraryfolders.vdf lists, each once.
std::vector<std::string> SteamLibraries(FileSystem& fs, const std::string& home) {
  const std::string installs[] = {
      base::path::Join(home, ".steam", "steam"),
      base::path::Join(home, ".local", "share", "Steam"),
      base::path::Join(home, ".var", "app", "com.valvesoftware.Steam", ".local", "share", "Steam"),
  };
  std::vector<std::string> libraries;
  auto add = [&](const std::string& path) {
    // Duplicates are found by comparing the cleaned text, so two links to one folder stay separate
    // entries and that folder is merely looked at twice.
    const std::string clean = base::path::Clean(path);
    if (std::find(libraries.begin(), libraries.end(), clean) == libraries.end()) {
      libraries.push_back(clean);
    }
  };
  // The installations go in before the libraries they list, which fixes the search order: a prefix
  // inside a Steam folder is found before one in an extra library.
  for (const std::string& install : installs) add(install);
  for (const std::string& install : installs) {
    auto vdf = fs.ReadFile(base::path::Join(install, "steamapps", "libraryfolders.vdf"));
    if (!vdf) continue;
    for (const std::string& library : SteamLibraryPaths(*vdf)) {
      // A relative entry would be resolved against the current folder, so it is dropped.
      if (base::path::IsAbs(library)) add(library);
    }
  }
  return libraries;
}

}  // namespace

const char kHomeVariable[] = "HOME";

Result<std::string> KnownSavedGames() {
  FileSystem& fs = RealFileSystem();
  const std::string home = HomeDir();
  if (home.empty()) return Fail("no home folder to look for a Proton or Wine prefix in");
  for (const std::string& library : SteamLibraries(fs, home)) {
    const std::string saved =
        base::path::Join(library, "steamapps", "compatdata", kDcsSteamAppId, "pfx", "drive_c",
                         "users", "steamuser", "Saved Games");
    if (IsFolder(fs, saved)) return saved;
  }
  // Reached only when no library holds the folder. Without a user name the Wine path cannot be
  // formed, so that step is skipped.
  if (const std::string user = UserName(); !user.empty()) {
    const std::string saved =
        base::path::Join(home, ".wine", "drive_c", "users", user, "Saved Games");
    if (IsFolder(fs, saved)) return saved;
  }
  return Fail("no Saved Games folder of DCS World in a Proton or Wine prefix");
}

}  // namespace crv::platform
