#include "app/process.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/alert.h"
#include "platform/host.h"
#include "sync/log.h"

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

int fatal(const Error& e) {
  alert(e.text());
  return 1;
}

void tellNotices(const std::vector<std::string>& notices, const std::string& dir,
                 platform::FileSystem& fs) {
  if (!GuiMode() || notices.empty()) return;
  auto log = sync::Log::NewLog(dir, fs, [](const std::string&) {});
  std::string text;
  for (const std::string& n : notices) {
    log->Printf("{}", n);
    text += (text.empty() ? "" : "\n") + n;
  }
  platform::ShowErrorBox("Corvane Livery Agent", text);
}

sync::Log::Notice LogNotice::Handler() {
  return [this](const std::string& text) { Tell(text); };
}

void LogNotice::RouteTo(std::function<void(const std::string&)> show) {
  std::lock_guard lock(mu_);
  route_ = std::move(show);
}

void LogNotice::Tell(const std::string& text) {
  std::function<void(const std::string&)> show;
  {
    std::lock_guard lock(mu_);
    show = route_;
  }
  if (show && GuiMode()) {
    sync::Log::NoticeOnStderr(text);
    show(text);
  } else {
    alert(text);
  }
}

int fatalLogged(const Error& e, const std::string& dir, platform::FileSystem& fs) {
  if (GuiMode()) {
    // The log's own notice (it could not be opened) would go nowhere either: dropped.
    sync::Log::NewLog(dir, fs, [](const std::string&) {})->Printf("start-up failed: {}", e.text());
  }
  return fatal(e);
}

ExitWatchdog::ExitWatchdog(std::stop_token run, const std::atomic<int>& status)
    : thread_([run, &status](std::stop_token own) {
        std::mutex m;
        std::condition_variable_any cv;
        std::stop_callback wake(run, [&] {
          std::lock_guard lock(m);
          cv.notify_all();
        });
        std::unique_lock lock(m);
        if (!cv.wait(lock, own, [&] { return run.stop_requested(); })) return;
        if (cv.wait_for(lock, own, std::chrono::seconds(5), [] { return false; }) ||
            own.stop_requested()) {
          return;
        }
        // A task did not return within 5 seconds of the stop request; ending the process here
        // is the whole point of the watchdog. The line lets a test (or a user with a console)
        // tell a forced end from an orderly one, which the exit status does not.
        platform::WriteStderr(std::string(kWatchdogLine) + "\n");
        ExitNow(status.load());
      }) {}

ExitWatchdog::~ExitWatchdog() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace crv::app
