/*
 * Lists, ends and starts processes through the Win32 API. Both listing functions walk a snapshot
 * of the process table and collect the ids whose executable name matches; such an id can go to
 * TerminatePID, but the process may have ended since the snapshot. StartProcess joins program and
 * arguments with AppendQuoted, because CreateProcessW takes one command line and not a list.
 */
#include <windows.h>
// <tlhelp32.h> needs the types of <windows.h>.
#include <tlhelp32.h>

#include "platform/processes.h"
#include "platform/win_util.h"

namespace crv::platform {

const char kAgentExecutable[] = "crv-agent.exe";

namespace {

// One argument as the C runtime's parser reads it back: quoted when it holds a space, a tab or
// a quote (or is empty), with the backslashes before a quote doubled.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // A run of backslashes is written only once the next character is known: unchanged before an
    // ordinary one, doubled plus one before a quote. So a\"b becomes "a\\\"b" between its outer
    // quotes.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

Result<std::vector<std::uint32_t>> OtherAgentPIDs() {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return Fail(WinError("process snapshot", "", ::GetLastError()));
  const DWORD self = ::GetCurrentProcessId();
  const std::wstring name = Widen(kAgentExecutable);
  static_assert(sizeof(PROCESSENTRY32W) == 568, "the entry record the system expects");
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the record's size is set beforehand.
  entry.dwSize = sizeof entry;
  std::vector<std::uint32_t> pids;
  BOOL more = ::Process32FirstW(snap.get(), &entry);
  for (; more; more = ::Process32NextW(snap.get(), &entry)) {
    // The comparison ignores letter case, and this process leaves itself out.
    if (entry.th32ProcessID != self &&
        ::CompareStringOrdinal(entry.szExeFile, -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) {
      pids.push_back(entry.th32ProcessID);
    }
  }
  // The walk ends with FALSE both at the end of the list and on failure; only the error code tells
  // them apart, and a failure discards the ids found so far.
  if (const DWORD err = ::GetLastError(); err != ERROR_NO_MORE_FILES) {
    return Fail(WinError("process snapshot", "", err));
  }
  return pids;
}

Result<std::vector<std::uint32_t>> ProgramPIDs(std::string_view program) {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return Fail(WinError("process snapshot", "", ::GetLastError()));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<std::uint32_t> pids;
  BOOL more = ::Process32FirstW(snap.get(), &entry);
  for (; more; more = ::Process32NextW(snap.get(), &entry)) {
    // The snapshot holds no arguments, so the match rests on the executable name alone.
    if (RunsProgram(Narrow(entry.szExeFile), "", program)) pids.push_back(entry.th32ProcessID);
  }
  if (const DWORD err = ::GetLastError(); err != ERROR_NO_MORE_FILES) {
    return Fail(WinError("process snapshot", "", err));
  }
  return pids;
}

Result<> TerminatePID(std::uint32_t pid) {
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) {
    return Fail(WinError("open process " + std::to_string(pid), "", ::GetLastError()));
  }
  if (!::TerminateProcess(process.get(), 1)) {
    return Fail(WinError("terminate process " + std::to_string(pid), "", ::GetLastError()));
  }
  // TerminateProcess only begins the ending, so this waits up to five seconds for it; the wait is
  // why the handle also asks for SYNCHRONIZE.
  if (::WaitForSingleObject(process.get(), 5000) != WAIT_OBJECT_0) {
    return Fail("process " + std::to_string(pid) + " did not exit");
  }
  return {};
}

Result<> StartProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& work_dir) {
  std::wstring line;
  AppendQuoted(line, Widen(program));
  for (const std::string& a : args) AppendQuoted(line, Widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // An empty folder becomes a null pointer below, which lets the new process inherit the current
  // folder.
  const std::wstring dir = Widen(work_dir);
  // No inherited handles and no console: the new process is on its own from the start.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return Fail(WinError("start", program, ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace crv::platform
