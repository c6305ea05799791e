#pragma once

namespace crv::platform {

// Whether a listening socket should set SO_REUSEADDR before it binds. On POSIX systems it lets a
// restarted agent bind while connections of the previous one linger in TIME_WAIT, and still
// refuses a port that another program listens on. On Windows the same option would let a
// second program take over a port that is in use, so it stays off there.
bool ReuseAddressForListeners();

}  // namespace crv::platform
