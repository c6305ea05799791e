#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "platform/browser.h"
#include "platform/win_util.h"

namespace crv::platform {

// The shell hands the address to the user's default browser. No helper program is started
// by name, so none is looked up in the program's or the current folder first.
void OpenBrowser(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return;
  // Browsers registered as shell extensions are reached through COM.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  static_cast<void>(::ShellExecuteW(nullptr, L"open", Widen(url).c_str(), nullptr, nullptr,
                                    SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
}

}  // namespace crv::platform
