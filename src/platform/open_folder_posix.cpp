#include "platform/open_folder.h"

#include "platform/processes.h"

namespace crv::platform {

// xdg-open hands a folder to the desktop's file manager.
Result<> OpenFolder(const std::string& path) { return StartProcess("xdg-open", {path}); }

}  // namespace crv::platform
