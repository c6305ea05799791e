#pragma once

#include <stop_token>

namespace crv::platform {

// Blocks until the console asks the process to stop (Ctrl+C or Ctrl+Break; on Windows also
// the console window's close, log-off and shut-down events; on POSIX SIGINT, SIGTERM and
// SIGHUP) or until `stop` is requested, whichever comes first. Returns true when a console
// signal ended the wait.
// Catches console stop requests from the first call of either function on; a request that
// arrives before the wait is kept and ends the wait at once. Start-up catches them before it
// tells that the agent runs, so that a Ctrl+C sent on seeing that line is never lost (under
// Wine one sent before the handler was in place was dropped and the agent ran on).
bool WaitForConsoleStop(std::stop_token stop);
void CatchConsoleStop();

}  // namespace crv::platform
