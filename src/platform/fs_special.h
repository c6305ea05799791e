#pragma once

// Making entries that are neither files nor folders. The agent never creates them; tests use
// these to put what a livery folder may hold on a POSIX system into one.

#include <string>

#include "base/error.h"

namespace crv::platform {

// Each fails on Windows, where the tests that need them are skipped.

// Creates a named pipe (FIFO) at `path`.
Result<> CreateNamedPipe(const std::string& path);

// Creates a local socket's entry at `path` (the socket itself is closed again; the entry stays,
// and opening it fails).
Result<> CreateSocketEntry(const std::string& path);

// Creates a character device node at `path` for the null device. Needs the privilege to make
// device nodes and fails without it.
Result<> CreateNullDeviceNode(const std::string& path);

}  // namespace crv::platform
