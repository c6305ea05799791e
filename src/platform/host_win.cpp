#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/host.h"
#include "platform/win_util.h"

namespace crv::platform {
namespace {

// Text to a console goes through WriteConsoleW so that non-ASCII letters show; redirected
// output gets the UTF-8 bytes.
void WriteHandle(DWORD which, const std::string& text) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring wide = Widen(text);
    DWORD written = 0;
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::size_t off = 0;
  while (off < text.size()) {
    DWORD written = 0;
    if (!::WriteFile(h, text.data() + off, static_cast<DWORD>(text.size() - off), &written,
                     nullptr) ||
        written == 0) {
      return;
    }
    off += written;
  }
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = Widen(name);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return Narrow(value);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
}
void UnsetEnv(const std::string& name) { ::SetEnvironmentVariableW(Widen(name).c_str(), nullptr); }

std::string HomeDir() {
  if (auto profile = GetEnv("USERPROFILE"); profile && !profile->empty()) return *profile;
  return {};
}

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return {};
  return Narrow(std::wstring_view(buf, n));
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> CommandLineArgs(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (argv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

void WriteStdout(const std::string& text) { WriteHandle(STD_OUTPUT_HANDLE, text); }
void WriteStderr(const std::string& text) { WriteHandle(STD_ERROR_HANDLE, text); }

void EndProcess(int status) {
  // Not ExitProcess: that stops the other threads wherever they are and then runs every
  // library's shutdown, which can wait on a lock a stopped thread held (a socket or an HTTP
  // worker). Under Wine such an exit hung now and then, or was killed with SIGKILL and lost its
  // status. Terminating ourselves skips the library shutdown; the agent writes its files
  // atomically, so nothing is left half-written.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) ::Sleep(INFINITE);
}

void RestrictLibrarySearch() {
  // Best effort: on a system without the call (none the agent supports) nothing changes.
  static_cast<void>(::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32));
}

int FinishMain(int status) {
  // The agent's own tasks have all returned by now, but a request abandoned by a cancelled
  // caller can leave an HTTP worker thread blocked inside WinHTTP (Wine does not abort such a
  // call when its handle closes), and WinHTTP keeps threads of its own. A normal return from
  // main would run ExitProcess, which stops those threads wherever they are and then runs the
  // libraries' shutdown, which can wait forever on a lock one of them held. Windows offers no
  // way to wait for or cancel them, so the process ends here without that shutdown.
  std::fflush(nullptr);
  EndProcess(status);
}

}  // namespace crv::platform
