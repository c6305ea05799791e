#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/console.h"

namespace crv::platform {
namespace {

HANDLE g_event = nullptr;        // signalled by a console event or a stop request
std::atomic<bool> g_signalled;  // true once a console event arrived

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_signalled = true;
      ::SetEvent(g_event);
      if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this handler returns; give the waiting thread
        // time to end it in order first.
        ::Sleep(5000);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void CatchConsoleStop() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  });
}

bool WaitForConsoleStop(std::stop_token stop) {
  CatchConsoleStop();
  std::stop_callback wake(stop, [] { ::SetEvent(g_event); });
  ::WaitForSingleObject(g_event, INFINITE);
  return g_signalled.load();
}

}  // namespace crv::platform
