#include "app/process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/alert.h"
#include "platform/host.h"

namespace crv::app {
namespace {
std::atomic<bool> g_gui_mode{false};
}  // namespace

bool GuiMode() { return g_gui_mode.load(); }
void SetGuiMode(bool on) { g_gui_mode.store(on); }

void alert(const std::string& text) {
  platform::WriteStderr("crv-agent: " + text + "\n");
  if (GuiMode()) platform::ShowErrorBox("Corvane Livery Agent", text);
}

void ExitNow(int status) {
  std::fflush(nullptr);
  platform::EndProcess(status);
}

void fatal(const Error& e) {
  alert(e.text());
  ExitNow(1);
}

void exitWatchdog(std::stop_token stop) {
  std::thread([stop] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ExitNow(0);
  }).detach();
}

}  // namespace crv::app
