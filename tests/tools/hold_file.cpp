// Holds a file the way DCS World holds the files it has loaded: open for reading with no
// sharing at all, so that no other program may open, move, replace or delete it until the
// holder lets go. Built twice from this source for the Windows build's tests: as DCS.exe, which
// the agent recognises as the game, and as holder.exe, which it does not.
//
//   DCS.exe <file> <stop-file>
//
// Once it holds <file> it creates <stop-file>.ready and prints "holding <file>" (flushed), for
// a test to wait on either; then it looks for <stop-file> every 100 ms, and when it exists lets
// go of <file> and exits 0. Other exits: 1 for wrong arguments, 2 when <file> cannot be opened
// (error 32 is another program holding it), 3 when the ready file cannot be made.
//
// The arguments are taken from the wide command line, so that any path works whatever the
// system's ANSI code page; what is printed is UTF-8.

#include <windows.h>
// <shellapi.h> needs the types of <windows.h>.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const std::wstring& wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) {
    std::fprintf(stderr, "usage: DCS.exe or holder.exe <file> <stop-file>\n");
    return 1;
  }
  const std::wstring file = argv[1];
  const std::wstring stop = argv[2];
  ::LocalFree(argv);

  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s: error %lu\n", Utf8(file).c_str(), ::GetLastError());
    return 2;
  }

  const std::wstring ready = stop + L".ready";
  HANDLE ready_file = ::CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready_file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot create %s: error %lu\n", Utf8(ready).c_str(), ::GetLastError());
    ::CloseHandle(held);
    return 3;
  }
  ::CloseHandle(ready_file);
  std::printf("holding %s\n", Utf8(file).c_str());
  std::fflush(stdout);

  while (!Exists(stop)) ::Sleep(100);
  ::CloseHandle(held);
  return 0;
}
