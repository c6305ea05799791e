#pragma once

// One agent per agent directory. The agent that runs holds a lock on a file there for the whole
// life of its process, so that a second one (a -console run beside the tray copy, a copy with
// another page port) ends before it reads or writes settings, state, DCS folders, staging or
// trash. A run that ends at once (-version, -uninstall) never asks for it.

#include <chrono>
#include <memory>
#include <string>

#include "app/handover.h"
#include "base/error.h"
#include "platform/fs.h"
#include "platform/instance_lock.h"

namespace crv::app {

// The lock file in the agent directory.
inline constexpr char kLockFileName[] = "agent.lock";

// How long a start waits for a lock another agent holds: enough for an agent that was just
// asked to quit to finish ending its process, little enough that a second start is told soon.
inline constexpr std::chrono::milliseconds kStartLockWait{3000};
// How long a hand-over waits for the lock once no other agent process is listed any more.
inline constexpr std::chrono::milliseconds kHandOverLockWait{10000};

// "Corvane Livery Agent is already running for this user (agent directory <dir>)".
Error alreadyRunning(const std::string& dir);

// Creates `dir` (0700) when it is missing and takes the lock in it, trying again every 100 ms
// for up to `wait` while another holder has it. The lock is held until the returned object
// goes. Failures: alreadyRunning once `wait` has passed; the folder's or the file's own failure
// at once.
Result<std::unique_ptr<platform::InstanceLock>> holdAgentDir(
    const std::string& dir, platform::FileSystem& fs, std::chrono::milliseconds wait,
    const HandOverHooks& hooks = handOverHooks);

}  // namespace crv::app
