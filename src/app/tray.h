#pragma once

// Tray mode: the notification-area icon with its three-entry menu, on the main thread until the
// agent stops.

#include <stop_token>

#include "config/config.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "ui/server.h"

namespace crv::app {

// Opens the page in the browser when no device token is stored, so that a PC that is not
// linked shows the linking page at every start of the agent.
void openPageIfNotLinked(const config::Config& cfg, const ui::Server& server);

// Runs the tray until it is told to quit: by its Quit entry, or by the cancellation of `run`
// (the page's quit request, a second agent's hand-over). Its menu opens the page, asks the
// engine for a cycle, or stops the agent. Returns after `run` has been cancelled and the menu
// task has been joined. Where the tray cannot run, the agent runs on without an icon until
// `run` is cancelled.
void runTray(const config::Config& cfg, ui::Server& server, sync::Engine& engine,
             std::stop_source run, sync::Log& log);

}  // namespace crv::app
