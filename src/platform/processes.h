#pragma once

// Other processes: finding the agent's own, ending one, and starting a program without waiting
// for it. Twins: processes_win.cpp (Toolhelp snapshot, TerminateProcess, CreateProcessW) and
// processes_posix.cpp (/proc, signals, posix_spawn).
//
// These take no FileSystem: the process list is the system's (a Toolhelp snapshot, or /proc,
// which no file system wrapper could fake faithfully), and the agent's own files are never
// touched here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace crv::platform {

// The agent's executable file name: "crv-agent.exe" on Windows, "crv-agent" elsewhere.
extern const char kAgentExecutable[];

// The ids of the agent's processes other than this one, in the order the system lists them.
// Windows: every process of any user whose executable name is "crv-agent.exe" in any letter
// case. POSIX: every process of this user whose executable is named "crv-agent" and that serves
// the same agent directory as this process (the same CRV_AGENT_DIR, or, without it, the same
// LOCALAPPDATA or home folder), since one account may run agents for several directories.
// Failure: "process snapshot: <cause>".
Result<std::vector<std::uint32_t>> OtherAgentPIDs();

// Ends the process `pid` (exit code 1 on Windows, SIGKILL elsewhere) and waits up to 5 seconds
// for it to be gone. Failures: "open process <pid>: <cause>", "terminate process <pid>:
// <cause>", "process <pid> did not exit".
Result<> TerminatePID(std::uint32_t pid);

// The game's executable name.
inline constexpr char kGameExecutable[] = "DCS.exe";

// Whether a process runs `program`: its command name (the executable's file name on Windows)
// is `program`, or the last element of its first argument (after a "/" or "\\") is, letters
// compared without regard to ASCII case. Under Wine or Proton on Linux a Windows program shows
// with either form, depending on how it was started.
bool RunsProgram(std::string_view command_name, std::string_view first_argument,
                 std::string_view program);

// The ids of the processes that run `program` (RunsProgram) now, in the order the system lists
// them. Windows: every process the snapshot lists. POSIX: every process of this user in /proc.
// Failure: "process snapshot: <cause>".
Result<std::vector<std::uint32_t>> ProgramPIDs(std::string_view program);

// Starts `program` with `args` and does not wait for it. The new process gets no console and
// no standard handles of ours on Windows, and a session of its own elsewhere, so it outlives
// this process and its terminal. `program` without a folder is searched for in the system's
// program path. It starts in `work_dir` when one is given (so that it holds no folder of ours,
// a download folder or a USB stick, open for its whole life), else in ours. Failure:
// "start <program>: <cause>".
Result<> StartProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& work_dir = "");

}  // namespace crv::platform
