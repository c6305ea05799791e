#pragma once

// Starting the agent when the user logs on. Twins: autostart_win.cpp (the value
// "CorvaneLiveryAgent" under HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run)
// and autostart_posix.cpp (an XDG autostart entry, crv-agent.desktop in
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart). Both are the current user's only and
// need no administrator rights.
//
// These take no FileSystem: on Windows the entry is a registry value, which no file system
// wrapper could stand in for, and the twins keep one signature. Tests point the POSIX twin at
// a temporary folder through XDG_CONFIG_HOME.

#include <string>

#include "base/error.h"

namespace crv::platform {

// Makes the system start `exe` (a full path) without arguments at the user's logon, replacing
// an earlier entry.
Result<> SetStartAtLogon(const std::string& exe);

// Removes the entry; a missing entry, or one that cannot be removed, is not reported.
void RemoveStartAtLogon();

// Where the entry lives, for messages and tests: the registry value's full name, or the
// desktop entry's path.
std::string StartAtLogonLocation();

}  // namespace crv::platform
