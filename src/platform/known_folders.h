#pragma once

// Where the system keeps the user's Saved Games folder, which holds the DCS World user folders.
//
// KnownSavedGames takes no FileSystem: on Windows the answer comes from the shell, not from
// files, and elsewhere it only reads Steam's library list and asks which folders exist, before
// any file of the user's is touched. Tests give it a home folder of their own through HOME.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace crv::platform {

// The environment variable that names the user's home folder: USERPROFILE on Windows, HOME
// elsewhere.
extern const char kHomeVariable[];

// The Saved Games folder as the system knows it; fails when it knows none.
//
// Windows: the known folder FOLDERID_SavedGames of the current user (SHGetKnownFolderPath).
// Elsewhere DCS World runs through Steam's Proton or through Wine, so this is the Saved Games
// folder inside such a prefix that exists as a folder, the first of:
//   1. the Proton prefix of DCS World (Steam app 223750) in each Steam library: the Steam
//      folders ~/.steam/steam, ~/.local/share/Steam and the Flatpak Steam's
//      ~/.var/app/com.valvesoftware.Steam/.local/share/Steam, then every library listed in
//      their steamapps/libraryfolders.vdf; inside a library the folder is
//      steamapps/compatdata/223750/pfx/drive_c/users/steamuser/Saved Games;
//   2. the default Wine prefix: ~/.wine/drive_c/users/<user name>/Saved Games.
// The home folder ~ comes from HOME (or the password database).
Result<std::string> KnownSavedGames();

// The library folders ("path" values of each numbered library) listed in the text of a Steam
// libraryfolders.vdf, in file order. Text that is not of that form gives what could be read.
std::vector<std::string> SteamLibraryPaths(std::string_view vdf);

}  // namespace crv::platform
