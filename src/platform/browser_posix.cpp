#include "platform/browser.h"
#include "platform/processes.h"

namespace crv::platform {

// xdg-open hands the URL to the desktop's default browser.
void OpenBrowser(const std::string& url) { (void)StartProcess("xdg-open", {url}); }

}  // namespace crv::platform
