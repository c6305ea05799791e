#pragma once

// Showing a folder to the user in the desktop's file manager. Twins: open_folder_win.cpp
// (Explorer, through the shell) and open_folder_posix.cpp (xdg-open).

#include <string>

#include "base/error.h"

namespace crv::platform {

// Opens the folder at `path` in a file manager window without waiting for it. The caller
// names only folders of its own choosing: the path is handed over as one argument, never
// through a command line a shell would read.
Result<> OpenFolder(const std::string& path);

}  // namespace crv::platform
