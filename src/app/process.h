#pragma once

// Alerts, the failures that end start-up, and the backstop that ends a stopping agent.

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "platform/fs.h"
#include "sync/log.h"

namespace crv::app {

// True once start-up decided to run with the tray (no console flag). Only alerts read it.
bool GuiMode();
void SetGuiMode(bool on);

// Shows a message to the user: "crv-agent: " + text on standard error always, and the text in
// an error message box when GuiMode is on (returns when the user closes it).
void alert(const std::string& text);

// Ends the process now with `status`. Nothing that is running is waited for; the log needs no
// flushing because it writes straight to the file.
[[noreturn]] void ExitNow(int status);

// Passes the failure's text to alert and gives the exit status 1, which start-up returns at
// once. Used only before any task of the agent runs.
int fatal(const Error& e);
// In GUI mode, shows what the settings' check repaired (`notices`) in one message box and writes
// each as a line of the agent's log in `dir`; a start with a terminal has them on standard
// error already. Returns when the box is closed.
void tellNotices(const std::vector<std::string>& notices, const std::string& dir,
                 platform::FileSystem& fs);

// As fatal; in GUI mode the failure also becomes a line of the agent's log in `dir` ("start-up
// failed: ..."), when the log can be opened.
int fatalLogged(const Error& e, const std::string& dir, platform::FileSystem& fs);

// Where the agent log's notice (its file cannot be written) goes: standard error always, and
// in GUI mode a message box, until `RouteTo` names another way to show it (the tray's balloon,
// once the tray runs), so that a task that writes a line later does not wait on the user.
class LogNotice {
 public:
  // For the log; valid while this object lives.
  sync::Log::Notice Handler();
  // Shows later notices through `show`; an empty function goes back to the message box.
  void RouteTo(std::function<void(const std::string&)> show) CRV_EXCLUDES(mu_);

 private:
  void Tell(const std::string& text) CRV_EXCLUDES(mu_);

  std::mutex mu_;
  std::function<void(const std::string&)> route_ CRV_GUARDED_BY(mu_);
};

// What the watchdog writes to standard error when it ends the process.
inline constexpr std::string_view kWatchdogLine =
    "crv-agent: the agent did not stop within 5 seconds; ending it";

// The backstop behind every stop request: once `run` is stopped, the process ends with
// `status` five seconds later unless the watchdog is destroyed first (start-up destroys it
// after joining every task, so an orderly end never meets it).
class ExitWatchdog {
 public:
  ExitWatchdog(std::stop_token run, const std::atomic<int>& status);
  ~ExitWatchdog();  // stops the watchdog and joins it
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace crv::app
