#include <windows.h>

#include "platform/priority.h"

namespace crv::platform {
namespace {

// Whether the outermost scope's BEGIN succeeded: a BEGIN that was refused (a thread already in
// background mode, a system without it) leaves nothing for the scope to end.
thread_local bool began = false;

}  // namespace

void BackgroundScope::Enter() {
  began = ::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
}

void BackgroundScope::Leave() {
  if (began) ::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
  began = false;
}

}  // namespace crv::platform
