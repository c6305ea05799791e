#include "app/tray.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/stop_context.h"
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

// Keeps the tooltip in step with the engine's status until `stop`; the icon starts with the
// tooltip of no transfer.
void tooltipTask(std::stop_token stop, sync::Engine& engine, platform::Tray& tray) {
  std::string shown = trayTooltip(kVersion, std::nullopt);
  do {
    std::string text = trayTooltip(kVersion, engine.Status().Transfer);
    if (text != shown) {
      shown = text;
      tray.SetTooltip(std::move(text));
    }
  } while (base::SleepFor(stop, std::chrono::seconds(1)));
}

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

std::string trayTooltip(std::string_view version, const std::optional<sync::TransferView>& transfer) {
  std::string text = fmt::format("Corvane Livery Share - {}", version);
  if (transfer) {
    text += fmt::format("\n{} {} {}, {} %", transfer->up ? "Uploading" : "Downloading",
                        transfer->liveries_left, transfer->liveries_left == 1 ? "livery" : "liveries",
                        transfer->percent);
  }
  return text;
}

struct TrayMode::Parts {
  Parts(const config::Config& c, ui::Server& s, sync::Engine& e, sync::Log& l)
      : cfg(c),
        server(s),
        engine(e),
        log(l),
        tray(
            trayTooltip(kVersion, std::nullopt), menu(),
            [this](std::size_t entry) { clicks.Push(entry); },
            [this](const Error& err) { log.Printf("{}", err); }) {}

  const config::Config& cfg;
  ui::Server& server;
  sync::Engine& engine;
  sync::Log& log;
  Clicks clicks;
  platform::Tray tray;
};

TrayMode::TrayMode(const config::Config& cfg, ui::Server& server, sync::Engine& engine,
                   sync::Log& log)
    : parts_(std::make_unique<Parts>(cfg, server, engine, log)) {
  engine.OnArrivals([&tray = parts_->tray](const std::string& message) { tray.Notify(message); });
}

TrayMode::~TrayMode() = default;

void TrayMode::Balloon(std::string message) { parts_->tray.Notify(std::move(message)); }

void openPageIfNotLinked(const config::Config& cfg, const ui::Server& server) {
  if (cfg.Token().empty()) platform::OpenBrowser(server.URL());
}

void TrayMode::Run(std::stop_source run) {
  Parts& p = *parts_;
  std::jthread menu_task, tooltip_task;
  auto ready = [&] {
    menu_task = std::jthread([&, run] { menuTask(run, p.clicks, p.server, p.engine, p.tray); });
    tooltip_task = std::jthread([&, run] { tooltipTask(run.get_token(), p.engine, p.tray); });
    openPageIfNotLinked(p.cfg, p.server);
  };
  if (auto ran = p.tray.Run(ready); !ran) {
    p.log.Printf("no tray icon: {}; running without one", ran.error());
    openPageIfNotLinked(p.cfg, p.server);
    platform::WaitForConsoleStop(run.get_token());
  }
  run.request_stop();  // the tray's exit action; harmless when the run already ended
}

}  // namespace crv::app
