/*
 * Windows answer, fixed at build time: listeners skip the option.
 */
#include "platform/socket_options.h"

namespace crv::platform {

bool ReuseAddressForListeners() { return false; }

}  // namespace crv::platform
