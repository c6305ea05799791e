#pragma once

// Facts about this computer, user and process.

#include <optional>
#include <string>
#include <vector>

namespace crv::platform {

// The value of an environment variable, read afresh; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// Sets or removes an environment variable of this process.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The user's home folder (USERPROFILE on Windows, HOME or the password database elsewhere);
// empty when it cannot be determined.
std::string HomeDir();

// The computer's host name; empty when it cannot be determined.
std::string HostName();

// The full path of the running executable; empty when it cannot be determined.
std::string ExecutablePath();

// Called first in main. Windows: libraries loaded from here on come from the system folder (or
// a full path), never from the program's folder or the current folder, where the download
// folder the .exe was started from may hold a planted one. POSIX: nothing to do.
void RestrictLibrarySearch();

// The program's arguments after the program name, as UTF-8.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Writes text to standard output or standard error at once (no buffering in the process).
void WriteStdout(const std::string& text);
void WriteStderr(const std::string& text);

// Ends this process at once with the given status: no exit handlers, no library shutdown, other
// threads stopped wherever they are. Callers flush what must reach the disk first.
[[noreturn]] void EndProcess(int status);

// The end of main, once every task of the program has returned and been joined. POSIX: returns
// `status` for main to return, so that the normal exit runs (exit-time checks such as the leak
// checker included). Windows: ends the process at once with `status` (host_win.cpp says why).
int FinishMain(int status);

}  // namespace crv::platform
