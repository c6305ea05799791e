#include "platform/browser.h"
#include "platform/processes.h"

namespace crv::platform {

// Windows' URL protocol handler opens the default browser; rundll32 is on every system.
void OpenBrowser(const std::string& url) {
  (void)StartProcess("rundll32", {"url.dll,FileProtocolHandler", url});
}

}  // namespace crv::platform
