#pragma once

// Opening a page in the user's default browser. Twins: browser_win.cpp (rundll32 with the URL
// protocol handler) and browser_posix.cpp (xdg-open).

#include <string>

namespace crv::platform {

// Starts the system's URL handler for `url` without waiting for it; a failure to start it is
// ignored (the user can still open the page by hand).
void OpenBrowser(const std::string& url);

}  // namespace crv::platform
