#pragma once

#include <stop_token>

namespace crv::platform {

// Blocks until the console asks the process to stop (Ctrl+C or Ctrl+Break; on Windows also
// the console window's close, log-off and shut-down events; on POSIX SIGINT, SIGTERM and
// SIGHUP) or until `stop` is requested, whichever comes first. Returns true when a console
// signal ended the wait.
bool WaitForConsoleStop(std::stop_token stop);

}  // namespace crv::platform
