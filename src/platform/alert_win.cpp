#include <windows.h>

#include "platform/alert.h"
#include "platform/win_util.h"

namespace crv::platform {

void ShowErrorBox(const std::string& caption, const std::string& text) {
  // A text with a zero character cannot be shown; the box then stays empty.
  const std::wstring body = text.find('\0') == std::string::npos ? Widen(text) : std::wstring();
  ::MessageBoxW(nullptr, body.c_str(), Widen(caption).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace crv::platform
