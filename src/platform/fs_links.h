#pragma once

// Making links. The agent itself never creates links; tests and tools use these to build the
// folders the agent must cope with (a linked DCS folder, a junction inside a livery).

#include <string>

#include "base/error.h"

namespace crv::platform {

// Creates a symbolic link at `link` pointing to `target` (`directory` says that the target is
// a folder, which Windows must know). Fails when the system refuses, and also when it reports
// success but leaves no link behind (as some Wine versions do).
Result<> CreateSymlink(const std::string& target, const std::string& link, bool directory);

// Creates a junction (a mount-point reparse point) at `link` pointing to the folder `target`.
// Junctions exist only on Windows; elsewhere this always fails.
Result<> CreateJunction(const std::string& target, const std::string& link);

}  // namespace crv::platform
