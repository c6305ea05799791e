// The Saved Games folder on Windows: the user's known folder.

#include <windows.h>
// (needs the types of windows.h above)
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/known_folders.h"
#include "platform/win_util.h"

namespace crv::platform {

const char kHomeVariable[] = "USERPROFILE";

Result<std::string> KnownSavedGames() {
  wchar_t* path = nullptr;
  // Flags 0 and no token: the current user's folder as it is configured, not created.
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_SavedGames, 0, nullptr, &path);
  std::string result;
  if (SUCCEEDED(hr) && path != nullptr) result = Narrow(path);
  ::CoTaskMemFree(path);  // also required after a failure; accepts nullptr
  if (FAILED(hr)) return Fail(WinError("known folder Saved Games", "", static_cast<DWORD>(hr)));
  if (result.empty()) return Fail("known folder Saved Games: empty path");
  return result;
}

}  // namespace crv::platform
