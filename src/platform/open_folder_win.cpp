#include "platform/open_folder.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "base/format.h"
#include "platform/win_util.h"

namespace crv::platform {

// The shell's "open" verb on a folder is Explorer showing it. ShellExecuteW takes the path as
// the object itself, so nothing in it is parsed as a command line, and no program is looked up
// by name in a search path.
Result<> OpenFolder(const std::string& path) {
  const std::wstring wide = Widen(path);
  // The shell may hand the verb to a COM handler; it asks its callers for an apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto done = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  // Values above 32 are success; the others are the shell's own error codes.
  if (done <= 32) return Fail(fmt::format("open {}: shell error {}", path, done));
  return {};
}

}  // namespace crv::platform
