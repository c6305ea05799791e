#pragma once

// Opening a page in the user's default browser. Twins: browser_win.cpp (the shell) and
// browser_posix.cpp (xdg-open).

#include <string>

namespace crv::platform {

// Starts the system's URL handler for `url` without waiting for it; a failure to start it is
// ignored (the user can still open the page by hand). Only http and https addresses are
// opened: the shell would run a program or open a file named instead.
void OpenBrowser(const std::string& url);

}  // namespace crv::platform
