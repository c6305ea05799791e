#pragma once

// Tray mode: the notification-area icon with its three-entry menu, on the main thread until the
// agent stops. Its tooltip tells of the transfer under way, and a balloon of the liveries that
// arrived.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/transfer.h"
#include "ui/server.h"

namespace crv::app {

// Opens the page in the browser when no device token is stored, so that a PC that is not
// linked shows the linking page at every start of the agent.
void openPageIfNotLinked(const config::Config& cfg, const ui::Server& server);

// The icon's tooltip: "Corvane Livery Share - <version>", and while a transfer runs a second
// line with its direction, the liveries left and the percentage ("Downloading 2 liveries,
// 42 %").
std::string trayTooltip(std::string_view version, const std::optional<sync::TransferView>& transfer);

class TrayMode {
 public:
  // Hands the engine the tray's balloon for the liveries that arrived. Make it before the
  // engine's Run starts, and keep it until Run has returned.
  TrayMode(const config::Config& cfg, ui::Server& server, sync::Engine& engine, sync::Log& log);
  ~TrayMode();
  TrayMode(const TrayMode&) = delete;
  TrayMode& operator=(const TrayMode&) = delete;

  // Runs the tray until it is told to quit: by its Quit entry, or by the cancellation of
  // `run` (the page's quit request, a second agent's hand-over). Its menu opens the page, asks
  // the engine for a cycle, or stops the agent; its tooltip follows the engine's status about
  // once a second. Returns after `run` has been cancelled and the tray's tasks have been
  // joined. Where the tray cannot run, the agent runs on without an icon until `run` is
  // cancelled. Called once.
  void Run(std::stop_source run);

  // Shows `message` in a balloon from the icon (once it is there). Safe from any thread.
  void Balloon(std::string message);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace crv::app
