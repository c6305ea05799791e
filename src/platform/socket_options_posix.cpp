/*
 * POSIX answer, fixed at build time: listeners set the option.
 */
#include "platform/socket_options.h"

namespace crv::platform {

bool ReuseAddressForListeners() { return true; }

}  // namespace crv::platform
