/*
 * Satisfies the shared interface with an empty body for either use.
 */
#include "platform/console_attach.h"

namespace crv::platform {

void UseConsole(ConsoleUse) {}

}  // namespace crv::platform
