#include "platform/alert.h"

namespace crv::platform {

// The Linux agent runs in a terminal or as a background service; its alerts reach the user
// through standard error only.
void ShowErrorBox(const std::string&, const std::string&) {}

}  // namespace crv::platform
