#pragma once

// An exclusive hold on one file for as long as its owner keeps it: how one agent keeps every
// other agent of the same user out of its agent directory. Twins: instance_lock_posix.cpp (an
// flock(2) lock on a descriptor kept open) and instance_lock_win.cpp (the file kept open with
// no sharing at all).
//
// The operating system ends the hold with the process however it ends, a crash or a forced end
// included, so no stale lock is ever left behind to clear. The file itself stays; its content
// is never read or written. Child processes do not inherit the hold.

#include <memory>
#include <string>

#include "base/error.h"

namespace crv::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // ends the hold
};

// Takes the hold on the file at `path`, creating the file (0600) when it is missing; the
// folder must exist. Fails with kInUse when another holder has it, whether another process or
// another InstanceLock of this one; with the system's failure ("lock <path>: ...") otherwise.
Result<std::unique_ptr<InstanceLock>> LockInstance(const std::string& path);

}  // namespace crv::platform
