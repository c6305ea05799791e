#pragma once

// Self-install: the program copies itself into the agent directory and registers that copy to
// start at logon. There is no installer.

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace crv::app {

// The installed executable: the agent directory joined with the executable's name.
std::string installedPath(const std::string& dir);

// True when `a` and `b` name the same file or folder. Decided by same-object identity, so that
// 8.3 short names, letter case, links and ".." make no difference; only when either cannot be
// looked up are their folder keys compared.
bool samePlace(platform::FileSystem& fs, const std::string& a, const std::string& b);

// What installSelf reaches outside itself; tests replace the registration and the clock.
struct InstallHooks {
  platform::FileSystem* fs = nullptr;
  std::function<Result<>(const std::string& exe)> setStartAtLogon;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;

  static InstallHooks Real();
};

// Copies the running executable `exe` into `dir` (created 0700 when missing) and registers the
// copy to start at logon; returns the copy's path. The copy is written beside the target as
// ".new"; the previous executable is moved aside as ".old" (which stays until the next
// installation); the replacement is tried for up to 5 seconds, 200 ms apart. When it fails
// the previous executable is back in place, so the start-at-logon entry never points at a
// missing file, and the failure asks whether the old agent still runs. When `exe` is the
// installed copy itself only the entry is written.
Result<std::string> installSelf(const std::string& exe, const std::string& dir,
                                const InstallHooks& hooks = InstallHooks::Real());

// Removes the start-at-logon entry; never fails. The executable, settings, state and log stay,
// and a running agent keeps running.
void uninstallSelf();

}  // namespace crv::app
