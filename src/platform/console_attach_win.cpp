#include <windows.h>

#include <array>

#include "platform/console_attach.h"

namespace crv::platform {
namespace {

bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

constexpr std::array<DWORD, 3> kStd = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

// Points every standard handle that was not valid before at the console now attached, and puts
// back the ones that were (redirected to a file or pipe), which attaching may have replaced.
void ConnectStdHandles(const std::array<HANDLE, 3>& before) {
  for (std::size_t i = 0; i < kStd.size(); ++i) {
    if (Valid(before[i])) {
      ::SetStdHandle(kStd[i], before[i]);
      continue;
    }
    const bool input = kStd[i] == STD_INPUT_HANDLE;
    HANDLE h = ::CreateFileW(input ? L"CONIN$" : L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (Valid(h)) ::SetStdHandle(kStd[i], h);
  }
}

}  // namespace

void UseConsole(ConsoleUse use) {
  std::array<HANDLE, 3> before{};
  for (std::size_t i = 0; i < kStd.size(); ++i) before[i] = ::GetStdHandle(kStd[i]);
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    ConnectStdHandles(before);
    return;
  }
  if (use == ConsoleUse::kRun && ::AllocConsole()) ConnectStdHandles(before);
}

}  // namespace crv::platform
