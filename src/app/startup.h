#pragma once

#include <string>
#include <vector>

namespace crv::app {

// The program: parses `args` (the words after the program name), picks the run mode, builds
// the long-lived objects in their fixed order and runs until the process ends. Returns the
// exit status for the modes that end by returning (version, usage, a command-line error);
// every other mode ends the process itself.
int Main(const std::vector<std::string>& args);

}  // namespace crv::app
