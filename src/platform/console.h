#pragma once

#include <stop_token>

namespace crv::platform {

// Blocks until the console asks the process to stop (Ctrl+C or Ctrl+Break; on Windows also
// the console window's close, log-off and shut-down events; on POSIX SIGINT, SIGTERM and
// SIGHUP) or until `stop` is requested, whichever comes first. Returns true when a console
// signal ended the wait.
bool WaitForConsoleStop(std::stop_token stop);

// Catches those console stop requests from now on (WaitForConsoleStop does so too): one that
// arrives before the wait is kept and ends the wait at once. Start-up calls it before it logs
// that the agent runs, so that a Ctrl+C sent on seeing that line meets the agent's own handler
// and ends the run in order, not the system's default. Safe to call more than once.
void CatchConsoleStop();

}  // namespace crv::platform
