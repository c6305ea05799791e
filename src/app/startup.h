#pragma once

#include <string>
#include <vector>

namespace crv::app {

// The program: parses `args` (the words after the program name), picks the run mode, builds
// the long-lived objects in their fixed order and runs until the agent is stopped. Returns the
// exit status once every task it started has returned and been joined. Only the exit watchdog
// ends the process past running tasks, when one of them does not return in time.
int Main(const std::vector<std::string>& args);

}  // namespace crv::app
