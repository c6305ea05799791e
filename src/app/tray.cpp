#include "app/tray.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/version.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/tray.h"

namespace crv::app {
namespace {

// The menu, top to bottom; the indexes are what a click reports.
enum MenuEntry : std::size_t { kOpen = 0, kSyncNow = 1, kQuit = 3 };

std::vector<platform::TrayItem> menu() {
  return {{"Open Corvane Livery Agent", "Status, link, share"},
          {"Sync now", "Run a sync cycle"},
          {"", ""},
          {"Quit", "Stop the agent"}};
}

// Menu clicks, handed from the tray's thread to the menu task in order.
class Clicks {
 public:
  void Push(std::size_t entry) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(entry);
    }
    cv_.notify_all();
  }
  // The next click, or nullopt once `stop` is requested.
  std::optional<std::size_t> Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return std::nullopt;
    const std::size_t entry = queue_.front();
    queue_.pop_front();
    return entry;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::size_t> queue_;
};

// Serves the clicks until the agent stops or Quit is chosen, then tells the tray to quit.
void menuTask(std::stop_source run, Clicks& clicks, ui::Server& server, sync::Engine& engine,
              platform::Tray& tray) {
  while (auto entry = clicks.Wait(run.get_token())) {
    if (*entry == kOpen) platform::OpenBrowser(server.URL());
    if (*entry == kSyncNow) engine.Trigger();
    if (*entry == kQuit) {
      run.request_stop();
      break;
    }
  }
  tray.Quit();
}

}  // namespace

void openPageIfNotLinked(const config::Config& cfg, const ui::Server& server) {
  if (cfg.Token().empty()) platform::OpenBrowser(server.URL());
}

void runTray(const config::Config& cfg, ui::Server& server, sync::Engine& engine,
             std::stop_source run, sync::Log& log) {
  Clicks clicks;
  platform::Tray tray(
      std::string("Corvane Livery Share - ") + kVersion, menu(),
      [&clicks](std::size_t entry) { clicks.Push(entry); },
      [&log](const Error& e) { log.Printf("{}", e); });
  std::jthread menu_task;
  auto ready = [&] {
    menu_task = std::jthread([&, run] { menuTask(run, clicks, server, engine, tray); });
    openPageIfNotLinked(cfg, server);
  };
  if (auto ran = tray.Run(ready); !ran) {
    log.Printf("no tray icon: {}; running without one", ran.error());
    openPageIfNotLinked(cfg, server);
    platform::WaitForConsoleStop(run.get_token());
  }
  run.request_stop();  // the tray's exit action; harmless when the run already ended
}

}  // namespace crv::app
